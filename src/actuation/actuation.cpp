/*
 * Maps a table position, an ID code or a model number to the row holding that model's operations.
 * The three lookups share one constant table and return pointers into it, so a row stays valid for
 * the whole run and is not the caller's to free. An input without a row gives null, which callers
 * must test before using a row or an exit.
 */
#include "actuation/actuation.h"

#include <cstring>

#include "actuation/car.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/pao.h"
#include "actuation/ship.h"
#include "actuation/tank.h"

namespace {

// In the order of the ID table's numbers 1 to 6.
const ModelRow kModels[] = {
    {"0101", 101, car_Init_0101, speed_change, car_exit_0101},
    {"0102", 102, car_Init_0102, car0102_speed_change, car_exit_0102},
    {"0201", 201, tank_Init_0201, nullptr, tank_exit_0201},
    {"0202", 202, tank_Init_0202, tank0202_change, tank_exit_0202},
    {"0301", 301, ship_Init_0301, ship_speed_change, ship_exit_0301},
    {"0401", 401, ptr_Init_0401, PTZ_pwm_change, ptz_exit_0401},
};

}  // namespace

const ModelRow* model_row_at(int index) {
  // Position 1 is kModels[0] and 6 is kModels[5]; 0 and 7 give null.
  if (index < 1 || index > static_cast<int>(sizeof kModels / sizeof kModels[0])) return nullptr;
  return &kModels[index - 1];
}

const ModelRow* model_row_for(const char* code) {
  if (!code) return nullptr;
  for (const ModelRow& row : kModels) {
    if (strcmp(row.code, code) == 0) return &row;
  }
  return nullptr;
}

const ModelRow* model_row_of(int model_number) {
  for (const ModelRow& row : kModels) {
    if (row.model_number == model_number) return &row;
  }
  return nullptr;
}

ModelExit model_exit(int model_number) {
  const ModelRow* row = model_row_of(model_number);
  return row ? row->exit : nullptr;
}

int active_model() { return AppExit_pin_pwm; }
