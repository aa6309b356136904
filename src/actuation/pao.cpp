/*
 * Prepares the pan-tilt pins from two lists that end in -1, and sets AppExit_pin_pwm only after
 * every set-up call.
 */
#include "actuation/pao.h"

#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_ptz.h"

namespace {
const int kPtzOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1};
const int kPtzSoftPwm[] = {27, -1};
}  // namespace

void ptr_Init_0401() {
  init_gpioWPi(kPtzOutputs);
  init_gpioPwm(kPtzSoftPwm);
  pwm_PTZ_hz();
  PTZ_pwm_init();
  AppExit_pin_pwm = 401;
}
