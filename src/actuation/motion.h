// Motion: the one owner of whether and how the unit may move. It is a state machine
//
//   at rest --command--> driving --5 idle ticks--> at rest
//   at rest, driving --latch (message, input, battery)--> latched --re-arm--> at rest
//   any --halt--> halted (for good)
//
// whose whole table (state x event) is kSteps in motion.cpp and is drawn in docs/architecture.md.
// Every write to the model's outputs after start-up goes through it: drive and pin commands, the
// watchdog's rest, the voltage alarm, the latch's rest and the halt. Sensors, the stop input and
// the watchdog only report to it. Each entry point takes the actuation lock itself and returns
// without blocking for long: the callers are the MQTT and command threads (commands, latch,
// re-arm, release), the watchdog (tick), the telemetry thread (battery level, alarm), the stop
// input's thread (its edges), the signal thread (halt) and start-up (the restored latch).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "actuation/driver_hold.h"
#include "base/clock.h"

// 100 ms watchdog ticks since the last drive or pin command. Motion's input from the watchdog:
// only motion writes it (a command resets it, a tick counts it up); others may read it.
extern std::atomic<int32_t> gPwmCount;
// From this many ticks on the unit is idle: the watchdog rests it and the alarm may sound.
constexpr int32_t kIdleTicks = 5;

enum class MotionState { kAtRest, kDriving, kLatched, kHalted };
const char* motion_state_name(MotionState state);  // "at rest", "driving", "latched", "halted"
MotionState motion_state();

// What became of a drive or pin command.
enum class Motion {
  kApplied,
  kNoDrive,      // the model has no drive (or no model runs); the watchdog counter was reset
  kNoWrite,      // the model's ladders map it to no write (a value above a band's top, a mode
                 // the model has not, the pan-tilt head at its end); the counter was reset
  kNotOutput,    // a pin command for a pin that is not one of the model's outputs; the same
  kLatched,      // the emergency stop is latched
  kBeforeRearm,  // the command arrived before the last re-arm
  kHeld,         // another driver holds the unit, or a driver is required and none is named
  kHalted,       // the unit is stopping
};
// Any arm generation: for callers that do not track re-arms (tests, the rest-only mode).
constexpr uint32_t kAnyGeneration = UINT32_MAX;

// A drive or pin command as motion takes it.
struct MotionCommand {
  enum class Kind { kDrive, kPin };
  Kind kind = Kind::kDrive;
  // drive: type, mode, value, 0; pin: 0, pin, level, 0.
  uint8_t record[4] = {0, 0, 0, 0};
  uint32_t generation = kAnyGeneration;  // the arm generation at its arrival
  std::string driver;                    // head.driver; "" when it names none
};
struct MotionAnswer {
  Motion motion = Motion::kApplied;
  std::string why;  // for kHeld: who holds the unit, or that a driver is required
  bool holder_changed = false;
};
// Judged in this order: halted, latched, before the re-arm, the driver hold; every command that
// passes resets the watchdog counter, and only one that is then applied (it wrote an output)
// takes or renews the hold. `now_ms` on monotonic_ms().
MotionAnswer motion_command(const MotionCommand& command, int64_t now_ms);
// The same judgement at a command's arrival, without taking the hold or moving anything: a
// command that could not move the unit now is refused before it waits.
MotionAnswer motion_admits(const MotionCommand& command, int64_t now_ms);
// Without a driver (tests, the rest-only mode's callers).
Motion actuation_drive(const uint8_t* record, uint32_t generation = kAnyGeneration);
Motion actuation_pin(int pin, int level, uint32_t generation = kAnyGeneration);

// One watchdog tick: counts gPwmCount up and, once idle, writes the model's rest state (every
// tick while idle). true when an exit was called.
bool motion_tick();

enum class AlarmLevel { kNone, kNormal, kWarning, kBatteryChange };
// The voltage alarm's outputs for a level, only while the unit is idle. true when the level was
// applied (kNone applies nothing but counts as evaluated).
bool actuation_alarm(AlarmLevel level);

// The emergency stop. Latching rests the unit at once; from then on every drive and pin command
// is refused until a re-arm. The latch is kept in the file base_path("estop.latch"), written
// durably before actuation_latch returns, so it holds across a restart.
enum class LatchCause { kNone, kMessage, kInput, kBattery, kSafeMode };
const char* latch_cause_name(LatchCause cause);  // "message", "input", "battery", "safe mode"; "" for none
// true when newly latched; false when it was latched already (the first cause stands). A halted
// unit moves nothing, but a latch still reaches the disk for the next start. A latch file that
// cannot be written is logged and the latch holds regardless (actuation_latch_saved).
// `driver`: who sent the latching message ("" for none, an input or the battery).
bool actuation_latch(LatchCause cause, const std::string& why, const std::string& driver = "");
LatchCause actuation_latched();
// The latch in force (cause kNone when there is none): its identity, which a re-arm must name,
// why, who latched it and whether its file is written. The identity grows by one at each latch
// from a value drawn at random at each start, and is kept in the file across a restart.
struct LatchInfo {
  LatchCause cause = LatchCause::kNone;
  uint32_t id = 0;
  std::string why, driver;
  bool saved = true;
};
LatchInfo actuation_latch_info();
// false while a latch holds whose file could not be written (it would not survive a restart).
bool actuation_latch_saved();
// Writes such a latch's file again (the telemetry loop calls it every second). true when no
// latch waits to be saved.
bool motion_save_latch();
enum class Rearm { kRearmed, kNotLatched, kOtherLatch, kInputActive, kBatteryCritical, kSafeMode, kNotSaved, kHeldByOther, kHalted };
// Clears the latch (and its file) unless `latch` is not its identity (a re-arm meant for an
// earlier latch, or naming none), the stop input is active, the battery critical, or
// another driver than `driver` holds the unit (the hold outlasts the latch: only its holder, or
// anyone while nobody holds the unit, may re-arm). Moves nothing: commands received before it
// stay refused (their arm generation is older).
Rearm actuation_rearm(uint32_t latch, const std::string& driver = "", int64_t now_ms = monotonic_ms());
// Counts the re-arms; a command remembers the value at its arrival.
uint32_t actuation_arm_generation();
// At start: latched again when the latch file is there. true when latched.
bool actuation_restore_latch();

// Safe mode: latched (cause "safe mode") and every re-arm refused while it lasts; its end lets a
// re-arm clear the latch.
void motion_safe_mode(bool on, const std::string& why);
bool motion_in_safe_mode();

// The stop input's debounced level changed: active latches (cause input) and holds re-arms back.
void motion_input(bool active);

// The battery failsafe's level, as the sampler judged it.
struct BatteryReport {
  enum class Level { kOk, kLow, kCritical };
  Level level = Level::kOk;
  // The last reading was above critical plus the hysteresis: a battery latch may be re-armed.
  bool recovered = true;
  // The fraction of its distance from rest that a propulsion duty may go while not ok.
  double limit = 1.0;
};
// Applies the limit to every later drive, holds re-arms back while critical (or, for a battery
// latch, until recovered), and latches when the level becomes critical.
void motion_battery(const BatteryReport& report);
// The propulsion limit in force (1 = none).
double actuation_limit_now();

// A message of any kind from `driver` while latched: the holder keeps its hold.
void motion_renew_hold(const std::string& driver, int64_t now_ms);

// The driver hold: one driver at a time (see driver_hold.h). A release by `driver`; `holder` gets
// who holds the unit.
HoldRelease motion_release(const std::string& driver, int64_t now_ms, std::string& holder);
// Who holds the unit at `now_ms`, or "".
std::string motion_holder(int64_t now_ms);

// Rest, then halted for good: the model's exit under the lock, and every later entry point
// returns at once without touching a pin. true when an exit was called.
bool actuation_halt();
bool actuation_halted();

// At rest, not latched, nothing held, no limit, every drive's state as at start (tests).
void actuation_reset();
