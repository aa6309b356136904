#include "actuation/device_exit.h"

#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "board/gpio.h"

uint16_t AppExit_pin_pwm = 0;
std::mutex actuation_mutex;


void car_exit_0101() {
  middle_pwm();
  pin_all_default();
}

void car_exit_0102() {
  car0102_speed_stop();
  pin_all_default();
}

// 2 and 21 are registered outputs on this model, so they go low twice.
void tank_exit_0201() {
  pin_all_default();
  digitalWrite(2, LOW);
  digitalWrite(21, LOW);
}

void tank_exit_0202() {
  pin_all_default();
  pwm_all_default();
  tank0202_middle();
}

// The latched turn survives: the next forward or back command still turns.
void ship_exit_0301() {
  ship_stop_pwm();
  pin_all_default();
}

// The servos keep their position.
void ptz_exit_0401() {
  pwm_all_default();
  pin_all_default();
}
