// The output registry of the active model: plain digital outputs and software-PWM pins, and
// the set-up of the two hardware PWM pins 21 and 2.
#pragma once

constexpr int kGpioWPiCapacity = 40;
constexpr int kGpioPwmCapacity = 30;

extern int gpioWPi[kGpioWPiCapacity];
extern int gpioCount;
extern int gpioPwm[kGpioPwmCapacity];
extern int gpio_softpwmCount;

// Registers a -1-ended list; each pin an output driven low.
void init_gpioWPi(const int* pins);
// Registers a -1-ended list; each pin a software PWM channel (range 100) at duty 0.
void init_gpioPwm(const int* pins);
void pin_all_default();
void pwm_all_default();
// Registered digital outputs only: 1 high, 0 low, anything else nothing.
void pin_value(int pin, int value);
// Registered software-PWM pins only: 1 on at the configured shot speed, 0 off.
void pwm_value(int pin, int value);
void pwm_init_speed();

// Empties both tables (tests).
void gpio_common_reset();
