#include "actuation/actuation.h"

#include <cstring>
#include <mutex>

#include "actuation/alarm.h"
#include "actuation/car.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/pao.h"
#include "actuation/ship.h"
#include "actuation/tank.h"

std::atomic<int32_t> gPwmCount{0};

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

// Written under actuation_mutex; read without it only by actuation_halted.
std::atomic<bool> halted{false};

const ModelRow* row_of_number(int model_number) {
  for (const ModelRow& row : kModels) {
    if (row.model_number == model_number) return &row;
  }
  return nullptr;
}

}  // namespace

const ModelRow* model_row_at(int index) {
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

ModelExit model_exit(int model_number) {
  const ModelRow* row = row_of_number(model_number);
  return row ? row->exit : nullptr;
}

void actuation_start(const ModelRow& row) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return;
  row.init();
}

int active_model() { return AppExit_pin_pwm; }

void actuation_configure(double shot_speed, bool buzzer) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  gpio_shot_speed_set(shot_speed);
  alarm_buzzer_set(buzzer);
}

bool actuation_drive(const uint8_t* record) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return false;
  gPwmCount.store(0, std::memory_order_relaxed);
  const ModelRow* row = row_of_number(AppExit_pin_pwm);
  if (!row || !row->drive) return false;
  row->drive(record);
  return true;
}

bool actuation_pin(int pin, int level) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return false;
  gPwmCount.store(0, std::memory_order_relaxed);
  pin_value(pin, level);
  pwm_value(pin, level);
  return true;
}

bool actuation_rest() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return false;
  ModelExit exit_fn = model_exit(AppExit_pin_pwm);
  if (!exit_fn) return false;
  exit_fn();
  return true;
}

bool actuation_alarm(AlarmLevel level) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return false;
  // A drive or pin command within the last half-second: the unit is not at rest.
  if (gPwmCount.load() <= 4) return false;
  switch (level) {
    case AlarmLevel::kNormal:
      alarm_highest(0);
      alarm_low(0);
      break;
    case AlarmLevel::kWarning:
      alarm_low(1);
      alarm_highest(0);
      break;
    case AlarmLevel::kBatteryChange:
      alarm_highest(1);
      alarm_low(1);
      break;
    case AlarmLevel::kNone:
      break;
  }
  return true;
}

bool actuation_halt() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return false;
  bool rested = false;
  if (ModelExit exit_fn = model_exit(AppExit_pin_pwm)) {
    exit_fn();
    rested = true;
  }
  halted = true;
  return rested;
}

bool actuation_halted() { return halted.load(); }

void actuation_reset() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  AppExit_pin_pwm = 0;
  halted = false;
  gPwmCount.store(0);
  gpio_common_reset();
  gpio_pwm_carship_reset();
  gpio_pwm_tank0202_reset();
  gpio_pwm_ptz_reset();
  alarm_buzzer_set(false);
}
