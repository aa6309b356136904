/*
 * Switches the alarm pins through pin_value, which writes nothing for a pin the active model has
 * not registered.
 */
#include "actuation/alarm.h"

#include "actuation/gpio_common.h"

namespace {

constexpr int kWarningPin = 16;
constexpr int kBatteryChangePin = 20;
constexpr int kBuzzerPin = 22;

bool buzzer = false;

}  // namespace

void alarm_buzzer_set(bool on) { buzzer = on; }

int alarm_highest(int on) {
  if (on == 1) {
    pin_value(kBatteryChangePin, 1);
    if (buzzer) pin_value(kBuzzerPin, 1);
  } else if (on == 0) {
    pin_value(kBatteryChangePin, 0);
    // Not tied to the switch, so a buzzer already sounding still goes off.
    pin_value(kBuzzerPin, 0);
  }
  return on;
}

int alarm_low(int on) {
  if (on == 1 || on == 0) pin_value(kWarningPin, on);
  return on;
}
