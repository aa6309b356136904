#include "sensors/warm.h"

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "logging/log.h"

namespace {

// The service's levels, handed down at start; 0 until then.
double warn_voltage = 0.0;
double err_voltage = 0.0;

// Decided from the present reading alone: no hysteresis, no latching.
AlarmLevel level_of(double v) {
  if (v >= warn_voltage) return AlarmLevel::kNormal;
  if (v >= err_voltage) return AlarmLevel::kWarning;
  if (v < err_voltage) return AlarmLevel::kBatteryChange;
  return AlarmLevel::kNone;
}

}  // namespace

void alarm_configure(double warn_v, double err_v) {
  warn_voltage = warn_v;
  err_voltage = err_v;
}

int alarm_control(float bus_voltage) {
  AlarmLevel level = level_of(bus_voltage);
  if (!actuation_alarm(level)) return 0;
  if (level == AlarmLevel::kWarning) my_zlog_warn("电压警告");
  if (level == AlarmLevel::kBatteryChange) my_zlog_warn("换电警告");
  return 0;
}
