// The one door to the unit's outputs. Only actuation moves a pin of the model: every entry
// point below takes the actuation lock itself, and once the unit is halted for exit each of them
// returns at once without touching a pin, so nothing moves between the rest and the process's
// death and no caller blocks for ever. Other folders include this header and nothing else of
// actuation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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
// Whether the active model drives the pin (a registered output, or a hardware PWM pin).
bool actuation_owns_pin(int pin);

// The active model's number (101, 102, 201, 202, 301, 401), or 0 when none runs.
int active_model();

// The configuration service's values that the outputs use, handed down once at start: the
// software-PWM duty of a switched-on output (fraction of full) and the buzzer switch.
void actuation_configure(double shot_speed, bool buzzer);

// What became of a drive or pin command.
enum class Motion {
  kApplied,
  kNoDrive,      // the model has no drive (or no model runs); the watchdog counter was reset
  kLatched,      // the emergency stop is latched
  kBeforeRearm,  // the command arrived before the last re-arm
  kHalted,       // the unit is stopping
};
// Any arm generation: for callers that do not track re-arms (tests, the rest-only mode).
constexpr uint32_t kAnyGeneration = UINT32_MAX;

// A drive command record (type, mode, value, 0) for the active model, received while the arm
// generation was `generation`. Resets the watchdog counter when applied (or kNoDrive).
Motion actuation_drive(const uint8_t* record, uint32_t generation = kAnyGeneration);
// A pin command: the registered digital output or software-PWM pin to on (1) or off (0).
Motion actuation_pin(int pin, int level, uint32_t generation = kAnyGeneration);
// The watchdog's rest: the active model's exit. true when an exit was called.
bool actuation_rest();

enum class AlarmLevel { kNone, kNormal, kWarning, kBatteryChange };
// The voltage alarm's outputs for a level, only while the unit is idle (watchdog counter 5 or
// more). true when the level was applied (kNone applies nothing but counts as evaluated).
bool actuation_alarm(AlarmLevel level);

// The emergency stop. Latching rests the unit at once; from then on every drive and pin command
// is refused until a re-arm. The latch is kept in the file base_path("estop.latch"), written
// durably before actuation_latch returns, so it holds across a restart.
enum class LatchCause { kNone, kMessage, kInput, kBattery };
const char* latch_cause_name(LatchCause cause);  // "message", "input", "battery"; "" for none
// true when newly latched; false when it was latched already (the first cause stands) or the
// unit is halted. A latch file that cannot be written is logged; the latch holds regardless.
bool actuation_latch(LatchCause cause, const std::string& why);
LatchCause actuation_latched();
// The conditions under which a re-arm is refused: the stop input active, the battery critical.
void actuation_condition(LatchCause which, bool active);
enum class Rearm { kRearmed, kNotLatched, kInputActive, kBatteryCritical, kNotSaved, kHalted };
// Clears the latch (and its file) unless a condition holds. Moves nothing: commands received
// before it stay refused (their arm generation is older).
Rearm actuation_rearm();
// Counts the re-arms; a command remembers the value at its arrival.
uint32_t actuation_arm_generation();
// At start: latched again when the latch file is there. true when latched.
bool actuation_restore_latch();

// The battery's limit on the propulsion outputs: each propulsion duty goes only this fraction
// of its distance from rest (1 = no limit). Steering and the pan-tilt head are not limited.
void actuation_limit(double fraction);
double actuation_limit_now();

// Rest, then halted for good: takes the lock, calls the active model's exit and marks the unit
// halted before it lets go. true when an exit was called. Later calls return false at once.
bool actuation_halt();
bool actuation_halted();

// No model, empty registry, every drive's state and value as at start (tests).
void actuation_reset();
