#include "actuation/ship.h"

#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"

namespace {
const int kShipOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}

// The motors get their first duty from the first command or the first exit.
void ship_Init_0301() {
  init_gpioWPi(kShipOutputs);
  pwm_init_speed();
  AppExit_pin_pwm = 301;
}
