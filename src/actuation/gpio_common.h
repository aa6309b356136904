// The output registry of the active model: plain digital outputs and software-PWM pins, and
// the set-up of the two hardware PWM pins 21 and 2. Also the band lookup that every drive's
// ladders share.
#pragma once

#include <cstddef>
#include <optional>

constexpr int kGpioWPiCapacity = 40;
constexpr int kGpioPwmCapacity = 30;

extern int gpioWPi[kGpioWPiCapacity];
extern int gpioCount;
extern int gpioPwm[kGpioPwmCapacity];
extern int gpio_softpwmCount;

// Registers a -1-ended list; each pin an output driven low. Pins past the table's capacity are
// not registered (one error line names how many); a null list registers nothing.
void init_gpioWPi(const int* pins);
// Registers a -1-ended list; each pin a software PWM channel (range 100) at duty 0. Capacity
// and null list as above.
void init_gpioPwm(const int* pins);
// Every registered digital output low, in registration order.
void pin_all_default();
// Every registered software-PWM pin to duty 0, in registration order.
void pwm_all_default();
// Registered digital outputs only: 1 high, 0 low, anything else nothing. Logs "pin:%d,%d" at
// debug level after each write. true when it wrote.
bool pin_value(int pin, int value);
// Registered software-PWM pins only: 1 on at the shot speed x 100 (truncated), 0 off. Logs
// "pin:%d,%d" with the pin and that configured duty after each write. true when it wrote.
bool pwm_value(int pin, int value);
// Pins 21 and 2 to hardware PWM, clock divisor 480, range 1000; writes no duty.
void pwm_init_speed();

// The shot speed, a fraction of full duty (the configuration service's value; 0.7 until set).
constexpr double kDefaultShotSpeed = 0.7;
void gpio_shot_speed_set(double fraction);

// The battery's limit on propulsion duties: a duty goes only this fraction of its distance from
// the rest duty (1: no limit), truncated toward rest.
void gpio_propulsion_limit_set(double fraction);
double gpio_propulsion_limit();
int limited_duty(int duty, int rest);

// Empties both tables and restores the shot speed and the limit (tests).
void gpio_common_reset();

// One band of a drive ladder: the values above the band below it up to `upto` give `out`.
struct Band {
  int upto;
  int out;
};

// The output of the lowest band that holds the value; none above the top band. Bands are
// listed from the lowest value up, as the ladders are written down.
template <std::size_t N>
std::optional<int> band_output(const Band (&ladder)[N], int value) {
  for (const Band& b : ladder) {
    if (value <= b.upto) return b.out;
  }
  return std::nullopt;
}
