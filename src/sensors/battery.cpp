#include "sensors/battery.h"

#include <mutex>

#include "actuation/motion.h"
#include "logging/log.h"
#include "sensors/INA226.h"

namespace {

std::mutex lock;
BatteryLevels levels;
BatteryState level = BatteryState::kOk;  // the level reached
bool known = false;          // a read succeeded within the hold time, as of the last sample
bool silent = false;         // no read succeeded for longer than the hold time
bool silence_said = false;   // the sampler has said so
int64_t first_ms = -1;       // the first sample
int64_t last_read_ms = -1;   // the last read that succeeded
int64_t below_low_since = -1;
int64_t below_critical_since = -1;
float last_volts = 0, last_amperes = 0;
bool last_valid = false;

bool held_below(int64_t& since, bool below, int64_t now_ms) {
  if (!below) {
    since = -1;
    return false;
  }
  if (since < 0) since = now_ms;
  return now_ms - since >= levels.hold_ms;
}

BatteryState shown() {
  if (levels.low_v <= 0 && levels.critical_v <= 0) return BatteryState::kOff;
  return known ? level : BatteryState::kUnknown;
}

}  // namespace

const char* battery_state_name(BatteryState state) {
  switch (state) {
    case BatteryState::kOff: return "off";
    case BatteryState::kUnknown: return "unknown";
    case BatteryState::kOk: return "ok";
    case BatteryState::kLow: return "low";
    case BatteryState::kCritical: return "critical";
  }
  return "unknown";
}

void battery_configure(const BatteryLevels& l) {
  {
    std::lock_guard<std::mutex> g(lock);
    levels = l;
  }
  // A battery latch restored at start holds a re-arm back from the first instant: the level
  // starts afresh and would take the hold time to reach critical again.
  if (l.critical_v > 0) motion_battery(BatteryReport{BatteryReport::Level::kOk, false, 1.0});
}

bool battery_enabled() {
  std::lock_guard<std::mutex> g(lock);
  return levels.low_v > 0 || levels.critical_v > 0;
}

BatteryState battery_judge(int64_t now_ms, bool valid, double volts) {
  std::lock_guard<std::mutex> g(lock);
  if (first_ms < 0) first_ms = now_ms;
  if (!valid) {
    // Only the reads that succeed are judged: a failed one neither starts nor resets a hold, so
    // that a monitor that fails now and then cannot keep a level from counting. A level reached
    // stays; a monitor silent for longer than the hold time is unknown.
    known = last_read_ms >= 0 && now_ms - last_read_ms <= levels.hold_ms;
    silent = now_ms - (last_read_ms >= 0 ? last_read_ms : first_ms) > levels.hold_ms;
    return shown();
  }
  known = true;
  silent = false;
  last_read_ms = now_ms;
  bool critical = held_below(below_critical_since, levels.critical_v > 0 && volts < levels.critical_v, now_ms);
  bool low = held_below(below_low_since, levels.low_v > 0 && volts < levels.low_v, now_ms);
  if (critical) {
    level = BatteryState::kCritical;
  } else if (level == BatteryState::kCritical) {
    if (volts > levels.critical_v + levels.hysteresis_v)
      level = levels.low_v > 0 && volts < levels.low_v + levels.hysteresis_v ? BatteryState::kLow : BatteryState::kOk;
  } else if (low) {
    level = BatteryState::kLow;
  } else if (level == BatteryState::kLow && volts >= levels.low_v + levels.hysteresis_v) {
    level = BatteryState::kOk;
  }
  return shown();
}

BatteryState battery_state() {
  std::lock_guard<std::mutex> g(lock);
  return shown();
}

BatteryState battery_level() {
  std::lock_guard<std::mutex> g(lock);
  return level;
}

BatteryState battery_sample(int64_t now_ms, double low_limit) {
  float volts = 0, amperes = 0;
  bool valid = INA226_readBusVoltage_checked(sda_pin, scl_pin, volts) &&
               INA226_readCurrent_checked(sda_pin, scl_pin, amperes);
  BatteryState before = battery_level();
  BatteryState state = battery_judge(now_ms, valid, volts);
  BatteryState now = battery_level();
  // While the battery holds the latch, a re-arm also waits for a reading above critical plus
  // the hysteresis: after a restart the level is not critical until the hold time has passed.
  bool recovered = false, critical_on = false, quiet = false, quiet_news = false;
  int64_t hold_ms = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    quiet = silent;
    quiet_news = silent != silence_said;
    silence_said = silent;
    hold_ms = levels.hold_ms;
    last_valid = valid;
    if (valid) {
      last_volts = volts;
      last_amperes = amperes;
    }
    recovered = valid && volts > levels.critical_v + levels.hysteresis_v;
    critical_on = levels.critical_v > 0;
  }
  BatteryReport report;
  // A monitor that has been silent for longer than the hold time limits propulsion as low does:
  // nothing tells that the battery still holds.
  report.level = now == BatteryState::kCritical ? BatteryReport::Level::kCritical
                 : now == BatteryState::kLow || quiet ? BatteryReport::Level::kLow
                                                     : BatteryReport::Level::kOk;
  if (quiet_news && quiet)
    my_zlog_warn("Battery unknown: the power monitor has not answered for more than %lld ms: propulsion limited to %.0f%%",
                 static_cast<long long>(hold_ms), low_limit * 100);
  else if (quiet_news)
    my_zlog_warn("Battery readings back: %.2f V", volts);
  // Without a critical level nothing holds a battery latch back.
  report.recovered = !critical_on || recovered;
  report.limit = low_limit;
  if (now == before) {
    motion_battery(report);
    return state;
  }
  if (now == BatteryState::kCritical) {
    my_zlog_error("Battery critical: %.2f V, below %.2f V for the hold time: the unit stops and latches", volts,
                  levels.critical_v);
    motion_battery(report);
  } else if (now == BatteryState::kLow) {
    my_zlog_warn("Battery low: %.2f V, below %.2f V for the hold time: propulsion limited to %.0f%%", volts,
                 levels.low_v, low_limit * 100);
  } else {
    my_zlog_warn("Battery back to %.2f V: propulsion no longer limited", volts);
  }
  if (now != BatteryState::kCritical) motion_battery(report);
  return state;
}

bool battery_last(float& volts, float& amperes) {
  std::lock_guard<std::mutex> g(lock);
  if (!last_valid) return false;
  volts = last_volts;
  amperes = last_amperes;
  return true;
}

void battery_reset() {
  std::lock_guard<std::mutex> g(lock);
  levels = BatteryLevels{};
  level = BatteryState::kOk;
  known = false;
  below_low_since = below_critical_since = -1;
  last_valid = false;
  silent = silence_said = false;
  first_ms = last_read_ms = -1;
}
