/*
 * Both cars share one output list and PWM set-up, and differ in their rest call and model number.
 */
#include "actuation/car.h"

#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"

namespace {
// The closing -1 stops the registration loop.
const int kCarOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}

void car_Init_0101() {
  init_gpioWPi(kCarOutputs);
  pwm_init_speed();
  middle_pwm();
  AppExit_pin_pwm = 101;
}

void car_Init_0102() {
  init_gpioWPi(kCarOutputs);
  pwm_init_speed();
  car0102_speed_stop();
  AppExit_pin_pwm = 102;
}
