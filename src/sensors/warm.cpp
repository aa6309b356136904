#include "sensors/warm.h"

#include <mutex>

#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "cloud/request.h"
#include "logging/log.h"
#include "supervision/thread_main.h"

namespace {

constexpr int kWarningPin = 16;
constexpr int kBatteryChangePin = 20;
constexpr int kBuzzerPin = 22;

enum class Level { kNone, kNormal, kWarning, kBatteryChange };

// Decided from the present reading alone: no hysteresis, no latching.
Level level_of(double v) {
  if (v >= warn_voltage_value) return Level::kNormal;
  if (v >= err_voltage_value) return Level::kWarning;
  if (v < err_voltage_value) return Level::kBatteryChange;
  return Level::kNone;
}

}  // namespace

int alarm_highest(int on) {
  if (on == 1) {
    pin_value(kBatteryChangePin, 1);
    if (enable_buzzer_value) pin_value(kBuzzerPin, 1);
  } else if (on == 0) {
    pin_value(kBatteryChangePin, 0);
    pin_value(kBuzzerPin, 0);
  }
  return on;
}

int alarm_low(int on) {
  if (on == 1 || on == 0) pin_value(kWarningPin, on);
  return on;
}

int alarm_control(float bus_voltage) {
  Level level = Level::kNone;
  {
    std::lock_guard<std::mutex> g(actuation_mutex);
    // A drive or pin command within the last half-second: the unit is not at rest.
    if (gPwmCount.load() <= 4) return 0;
    level = level_of(bus_voltage);
    switch (level) {
      case Level::kNormal:
        alarm_highest(0);
        alarm_low(0);
        break;
      case Level::kWarning:
        alarm_low(1);
        alarm_highest(0);
        break;
      case Level::kBatteryChange:
        alarm_highest(1);
        alarm_low(1);
        break;
      case Level::kNone:
        break;
    }
  }
  if (level == Level::kWarning) my_zlog_warn("电压警告");
  if (level == Level::kBatteryChange) my_zlog_warn("换电警告");
  return 0;
}
