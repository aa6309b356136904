#include "actuation/tank.h"

#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"

namespace {
// 0201 drives 2 and 21 as plain outputs: it has no PWM drive.
const int kTank0201Outputs[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
const int kTank0202Outputs[] = {5, 6, 7, 16, 20, 22, 23, 24, 26, -1};
const int kTank0202SoftPwm[] = {27, -1};
}  // namespace

void tank_Init_0201() {
  init_gpioWPi(kTank0201Outputs);
  AppExit_pin_pwm = 201;
}

void tank_Init_0202() {
  init_gpioWPi(kTank0202Outputs);
  init_gpioPwm(kTank0202SoftPwm);
  pwm_init_speed();
  AppExit_pin_pwm = 202;
}
