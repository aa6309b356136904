/*
 * Records which pins the active model owns and lets single-pin writes through only for those. The
 * init functions fill the two tables from a list, the default functions walk them to bring every
 * entry to rest, and pin_value and pwm_value look a pin up before writing it. The shot speed and
 * the propulsion limit are kept here too, as fractions that are turned into duties at the moment
 * of use. Nothing here takes a lock.
 */
#include "actuation/gpio_common.h"

#include <climits>
#include <cmath>

#include "board/gpio.h"
#include "logging/log.h"

int gpioWPi[kGpioWPiCapacity];
int gpioCount = 0;
int gpioPwm[kGpioPwmCapacity];
int gpio_softpwmCount = 0;

namespace {
// The service's shot speed, handed down at start.
double shot_speed = kDefaultShotSpeed;
double propulsion_limit = 1.0;
}  // namespace

namespace {

// Copies the pins before the first -1 into the table, as far as it holds them; returns the
// number registered.
int register_list(const char* caller, const int* pins, int* table, int capacity) {
  if (!pins) {
    my_zlog_error("%s: no pin list", caller);
    return 0;
  }
  int n = 0;
  // The count runs on past the capacity so that the message can tell how many were left out: 43
  // pins for a table of 40 register the first 40 and report 3 more.
  while (pins[n] != -1) {
    if (n < capacity) table[n] = pins[n];
    ++n;
  }
  if (n <= capacity) return n;
  my_zlog_error("%s: the table holds %d pins, %d more not registered", caller, capacity, n - capacity);
  return capacity;
}

bool registered(const int* table, int count, int pin) {
  // Only the first `count` slots are searched; unused slots can hold 0, which would otherwise pass
  // as pin 0.
  for (int i = 0; i < count; ++i) {
    if (table[i] == pin) return true;
  }
  return false;
}

// A shot speed outside the int range (or not a number) would make the conversion undefined;
// every value the board can take passes unchanged.
int shot_duty() {
  double duty = shot_speed * 100.0;
  // NaN fails both comparisons below, so it has to be caught before the cast.
  if (std::isnan(duty)) return 0;
  if (duty >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (duty <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(duty);
}

}  // namespace

void init_gpioWPi(const int* pins) {
  // A second call fills the table from its start again, replacing the earlier list.
  gpioCount = register_list("init_gpioWPi", pins, gpioWPi, kGpioWPiCapacity);
  for (int i = 0; i < gpioCount; ++i) {
    pinMode(gpioWPi[i], OUTPUT);
    digitalWrite(gpioWPi[i], LOW);
  }
}

void init_gpioPwm(const int* pins) {
  gpio_softpwmCount = register_list("init_gpioPwm", pins, gpioPwm, kGpioPwmCapacity);
  for (int i = 0; i < gpio_softpwmCount; ++i) softPwmCreate(gpioPwm[i], 0, 100);
}

void pin_all_default() {
  for (int i = 0; i < gpioCount; ++i) digitalWrite(gpioWPi[i], LOW);
}

void pwm_all_default() {
  for (int i = 0; i < gpio_softpwmCount; ++i) softPwmWrite(gpioPwm[i], 0);
}

bool pin_value(int pin, int value) {
  if (!registered(gpioWPi, gpioCount, pin)) return false;
  if (value != 0 && value != 1) return false;
  digitalWrite(pin, value);
  my_zlog_debug("pin:%d,%d", pin, value);
  return true;
}

bool pwm_value(int pin, int value) {
  if (!registered(gpioPwm, gpio_softpwmCount, pin)) return false;
  if (value != 0 && value != 1) return false;
  int duty = shot_duty();
  softPwmWrite(pin, value == 1 ? duty : 0);
  my_zlog_debug("pin:%d,%d", pin, duty);
  return true;
}

void pwm_init_speed() {
  pinMode(21, PWM_OUTPUT);
  pinMode(2, PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmSetClock(2, 480);
  pwmSetRange(2, 1000);
}

void gpio_shot_speed_set(double fraction) { shot_speed = fraction; }

void gpio_propulsion_limit_set(double fraction) { propulsion_limit = fraction; }
double gpio_propulsion_limit() { return propulsion_limit; }

int limited_duty(int duty, int rest) {
  if (propulsion_limit >= 1.0) return duty;
  // The cast cuts toward zero, which is toward rest from either side. With limit 0.5 and rest 75,
  // duty 95 gives 85, and duty 60 gives 75 - 7 = 68.
  return rest + static_cast<int>((duty - rest) * propulsion_limit);
}

// Forgets the registrations without writing to a pin.
void gpio_common_reset() {
  for (int& p : gpioWPi) p = 0;
  for (int& p : gpioPwm) p = 0;
  gpioCount = 0;
  gpio_softpwmCount = 0;
  shot_speed = kDefaultShotSpeed;
  propulsion_limit = 1.0;
}
