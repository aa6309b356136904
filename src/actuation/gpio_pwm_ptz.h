// Pan-tilt head 0401: the pan servo on pin 2 (30..150 degrees) and the tilt servo on pin 21
// (70..110 degrees), hardware PWM at divisor 480 and range 1024 taken as a 20 ms period. Each
// command moves one servo by 3 degrees and prints the new duty on the standard output.
// Callers hold actuation_mutex (device_exit.h) around each call that writes pins.
#pragma once

#include <cstdint>

// Start-up angle of both servos, in degrees.
extern float Initial_value;

// Pins 21 and 2 to hardware PWM, divisor 480, range 1024.
void pwm_PTZ_hz();
// Pulse width in ms of an angle clamped to 0..270: 0.5 ms at 0, 2.5 ms at 270.
float calculate_pulse_width(int angle);
// Duty of a pulse width, in 1024ths of 20 ms, truncated.
int calculate_duty_cycle(float pulse_width_ms);
// Both servos to Initial_value (tilt on pin 21 first); the angles themselves are not touched.
void PTZ_pwm_init();
// One 3-degree step, held at the limit; each prints "%d\n" with the duty, then writes it, and
// returns whether the angle changed.
bool PTZ_pwm_up();
bool PTZ_pwm_down();
bool PTZ_pwm_right();
bool PTZ_pwm_left();
// Command record (byte 1 mode, byte 2 value): value 0 nothing; otherwise mode 1 up, 2 down,
// 3 right, 4 left, other modes nothing.
bool PTZ_pwm_change(const uint8_t* record);

// Both angles and Initial_value back to 90 (tests).
void gpio_pwm_ptz_reset();
