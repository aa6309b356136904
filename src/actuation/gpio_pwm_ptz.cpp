/*
 * Moves two servos in small steps from remembered angles. A command picks an axis and a direction;
 * the step changes that axis's angle, holds it at the limit, converts it to a pulse width and then
 * to a duty, prints the duty and writes it. The angles are the last ones commanded, since nothing
 * here reads a servo back.
 */
#include "actuation/gpio_pwm_ptz.h"

#include <cstdio>

#include "board/gpio.h"

float Initial_value = 90.0f;

namespace {

constexpr int kTiltPin = 21;
constexpr int kPanPin = 2;
constexpr int kStep = 3;

int val_change = 90;    // pan
int val_up_down = 90;   // tilt

void move_to(int angle, int pin) {
  int duty = calculate_duty_cycle(calculate_pulse_width(angle));
  printf("%d\n", duty);
  // Standard output is usually buffered in blocks when it is a pipe or a file; without the flush a
  // reader would get the duty late.
  fflush(stdout);
  pwmWrite(pin, duty);
}

}  // namespace

void pwm_PTZ_hz() {
  pinMode(kTiltPin, PWM_OUTPUT);
  pinMode(kPanPin, PWM_OUTPUT);
  pwmSetClock(kTiltPin, 480);
  pwmSetRange(kTiltPin, 1024);
  pwmSetClock(kPanPin, 480);
  pwmSetRange(kPanPin, 1024);
}

float calculate_pulse_width(int angle) {
  if (angle < 0) angle = 0;
  if (angle > 270) angle = 270;
  return static_cast<float>(angle * 0.007407407407407408 + 0.5);
}

int calculate_duty_cycle(float pulse_width_ms) {
  // Truncation drops the fraction: 90 degrees give about 1.167 ms, which is 59.7 and becomes 59.
  return static_cast<int>(pulse_width_ms / 20.0f * 1024.0f);
}

void PTZ_pwm_init() {
  int duty = calculate_duty_cycle(calculate_pulse_width(static_cast<int>(Initial_value)));
  pwmWrite(kTiltPin, duty);
  pwmWrite(kPanPin, duty);
}

// The limit replaces the stepped angle, so after it the angles leave the 90 + 3k grid. Each
// returns whether the angle changed (at the limit the same duty is written again).
bool PTZ_pwm_up() {
  int before = val_up_down;
  val_up_down += kStep;
  // From 90, six steps reach 108; the seventh would be 111 and is held at 110, and an eighth
  // returns false.
  if (val_up_down >= 110) val_up_down = 110;
  move_to(val_up_down, kTiltPin);
  return val_up_down != before;
}

bool PTZ_pwm_down() {
  int before = val_up_down;
  val_up_down -= kStep;
  if (val_up_down <= 70) val_up_down = 70;
  move_to(val_up_down, kTiltPin);
  return val_up_down != before;
}

bool PTZ_pwm_right() {
  int before = val_change;
  val_change += kStep;
  if (val_change >= 150) val_change = 150;
  move_to(val_change, kPanPin);
  return val_change != before;
}

bool PTZ_pwm_left() {
  int before = val_change;
  val_change -= kStep;
  if (val_change <= 30) val_change = 30;
  move_to(val_change, kPanPin);
  return val_change != before;
}

bool PTZ_pwm_change(const uint8_t* record) {
  uint8_t mode = record[1];
  uint8_t value = record[2];
  // The value is only a switch: 1 and 200 both move the servo by one step.
  if (value == 0) return false;
  switch (mode) {
    case 1: return PTZ_pwm_up();
    case 2: return PTZ_pwm_down();
    case 3: return PTZ_pwm_right();
    case 4: return PTZ_pwm_left();
    default: return false;
  }
}

void gpio_pwm_ptz_reset() {
  Initial_value = 90.0f;
  val_change = 90;
  val_up_down = 90;
}
