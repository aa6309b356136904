// The graduated battery failsafe, beside the voltage alarm: below battery_low_v the propulsion
// is limited, below battery_critical_v the unit stops and latches. A level counts only once
// the voltage has stayed below it for battery_hold_s, so that a current spike cannot trip it;
// a failed read of the power monitor is "unknown", never a voltage.
#pragma once

#include <cstdint>

enum class BatteryState { kOff, kUnknown, kOk, kLow, kCritical };
const char* battery_state_name(BatteryState state);  // "off", "unknown", "ok", "low", "critical"

struct BatteryLevels {
  double low_v = 0;        // 0: no low level
  double critical_v = 0;   // 0: no critical level
  double hysteresis_v = 0.3;
  int64_t hold_ms = 10000;
};
// The levels. With a battery latch restored at start, a re-arm waits for a reading above
// critical plus the hysteresis, as it does after a latch of this run.
void battery_configure(const BatteryLevels& levels);
bool battery_enabled();

// Judges one sample taken at `now_ms` (valid false: the read failed). Entering a level takes
// hold_ms below it; leaving low takes the low level plus the hysteresis, leaving critical the
// critical level plus the hysteresis. Only the reads that succeed are judged: a failed read
// neither starts nor resets a hold. kUnknown: no read has succeeded within the hold time.
BatteryState battery_judge(int64_t now_ms, bool valid, double volts);
BatteryState battery_state();
// The level reached, whatever the last read: kOk, kLow or kCritical.
BatteryState battery_level();

// The sampler, on the telemetry thread (the bus's one owner): reads the power monitor with
// every acknowledge checked, judges, and reports the level to motion, which limits, latches
// and holds re-arms back; a monitor silent for longer than the hold time limits propulsion as
// low does. Returns the state.
BatteryState battery_sample(int64_t now_ms, double low_limit);
// The last sample: false when it failed or none was taken.
bool battery_last(float& volts, float& amperes);

// Nothing configured, nothing sampled (tests).
void battery_reset();
