// The one door to the unit's outputs. Only actuation moves a pin of the model: every entry
// point below takes the actuation lock itself, and once the unit is halted for exit each of them
// returns at once without touching a pin, so nothing moves between the rest and the process's
// death and no caller blocks for ever. Other folders include this header and nothing else of
// actuation.
#pragma once

#include <atomic>
#include <cstdint>

// 100 ms watchdog ticks since the last drive or pin command; 5 or more means the unit is idle.
// Commands reset it through actuation_drive and actuation_pin; the watchdog counts it up.
extern std::atomic<int32_t> gPwmCount;

// One row per model: the ID code (characters 2 to 5 of the ID) and its operations.
struct ModelRow {
  const char* code;
  uint16_t model_number;
  void (*init)();                        // registers and sets up the outputs, then marks the model
  void (*drive)(const uint8_t* record);  // a drive command record; null: the model has none
  void (*exit)();                        // writes the model's rest state and nothing else
};

// The row at a 1-based position of the model table, as the ID table numbers the codes (1..6);
// null for any other position.
const ModelRow* model_row_at(int index);
// The row of an ID code ("0101"), or null.
const ModelRow* model_row_for(const char* code);

// Start-up, before the worker threads: the row's initialisation under the lock.
void actuation_start(const ModelRow& row);
// The active model's number (101, 102, 201, 202, 301, 401), or 0 when none runs.
int active_model();

// The configuration service's values that the outputs use, handed down once at start: the
// software-PWM duty of a switched-on output (fraction of full) and the buzzer switch.
void actuation_configure(double shot_speed, bool buzzer);

// A drive command record (type, mode, value, 0) for the active model. Resets the watchdog
// counter. false when halted or when the model has no drive.
bool actuation_drive(const uint8_t* record);
// A pin command: the registered digital output or software-PWM pin to on (1) or off (0).
// Resets the watchdog counter. false when halted.
bool actuation_pin(int pin, int level);
// The watchdog's rest: the active model's exit. true when an exit was called.
bool actuation_rest();

enum class AlarmLevel { kNone, kNormal, kWarning, kBatteryChange };
// The voltage alarm's outputs for a level, only while the unit is idle (watchdog counter 5 or
// more). true when the level was applied (kNone applies nothing but counts as evaluated).
bool actuation_alarm(AlarmLevel level);

// Rest, then halted for good: takes the lock, calls the active model's exit and marks the unit
// halted before it lets go. true when an exit was called. Later calls return false at once.
bool actuation_halt();
bool actuation_halted();

// No model, empty registry, every drive's state and value as at start (tests).
void actuation_reset();
