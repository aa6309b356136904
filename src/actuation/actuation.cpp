#include "actuation/actuation.h"

#include <sys/stat.h>

#include <cerrno>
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
#include "base/handles.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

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

// The emergency stop and what keeps a re-arm refused; under actuation_mutex.
LatchCause latched_by = LatchCause::kNone;
bool input_active = false;
bool battery_critical = false;
std::atomic<uint32_t> generation{0};

std::string latch_path() { return base_path("estop.latch"); }

LatchCause cause_named(const std::string& name) {
  if (name == "input") return LatchCause::kInput;
  if (name == "battery") return LatchCause::kBattery;
  return LatchCause::kMessage;
}

std::string latch_text(LatchCause cause, const std::string& why) {
  JsonHandle root(cJSON_CreateObject());
  if (!root) return "{}\n";
  cJSON_AddStringToObject(root.get(), "cause", latch_cause_name(cause));
  cJSON_AddStringToObject(root.get(), "reason", why.c_str());
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return std::string(text ? text.get() : "{}") + "\n";
}

void rest_now() {
  if (ModelExit exit_fn = model_exit(AppExit_pin_pwm)) exit_fn();
}

// The checks every drive and pin command passes, under the lock.
Motion may_move(uint32_t arrived_in) {
  if (halted) return Motion::kHalted;
  if (latched_by != LatchCause::kNone) return Motion::kLatched;
  if (arrived_in != kAnyGeneration && arrived_in != generation.load()) return Motion::kBeforeRearm;
  return Motion::kApplied;
}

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

bool actuation_owns_pin(int pin) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  for (int i = 0; i < gpioCount; ++i)
    if (gpioWPi[i] == pin) return true;
  for (int i = 0; i < gpio_softpwmCount; ++i)
    if (gpioPwm[i] == pin) return true;
  // Every model but the tank 0201 drives 21 and 2 by hardware PWM; 0201 has them registered.
  return AppExit_pin_pwm != 0 && (pin == 21 || pin == 2);
}

void actuation_configure(double shot_speed, bool buzzer) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  gpio_shot_speed_set(shot_speed);
  alarm_buzzer_set(buzzer);
}

Motion actuation_drive(const uint8_t* record, uint32_t arrived_in) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  Motion m = may_move(arrived_in);
  if (m != Motion::kApplied) return m;
  gPwmCount.store(0, std::memory_order_relaxed);
  const ModelRow* row = row_of_number(AppExit_pin_pwm);
  if (!row || !row->drive) return Motion::kNoDrive;
  row->drive(record);
  return Motion::kApplied;
}

Motion actuation_pin(int pin, int level, uint32_t arrived_in) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  Motion m = may_move(arrived_in);
  if (m != Motion::kApplied) return m;
  gPwmCount.store(0, std::memory_order_relaxed);
  pin_value(pin, level);
  pwm_value(pin, level);
  return Motion::kApplied;
}

const char* latch_cause_name(LatchCause cause) {
  switch (cause) {
    case LatchCause::kMessage: return "message";
    case LatchCause::kInput: return "input";
    case LatchCause::kBattery: return "battery";
    case LatchCause::kNone: break;
  }
  return "";
}

bool actuation_latch(LatchCause cause, const std::string& why) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  // At rest first: the disk can wait a few milliseconds, the motors cannot. A halted unit is at
  // rest for good, but its latch still holds for the next start.
  if (!halted) rest_now();
  if (latched_by != LatchCause::kNone) return false;
  latched_by = cause;
  if (write_file_durably(latch_path(), latch_text(cause, why)) != 0)
    my_zlog_error("Emergency stop latched but not saved to %s: %s", latch_path().c_str(), strerror(errno));
  return true;
}

LatchCause actuation_latched() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  return latched_by;
}

void actuation_condition(LatchCause which, bool active) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (which == LatchCause::kInput) input_active = active;
  if (which == LatchCause::kBattery) battery_critical = active;
}

Rearm actuation_rearm() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (halted) return Rearm::kHalted;
  if (latched_by == LatchCause::kNone) return Rearm::kNotLatched;
  if (input_active) return Rearm::kInputActive;
  if (battery_critical) return Rearm::kBatteryCritical;
  // Off the disk first: a latch that comes back after a restart is safe, a re-arm that does
  // not hold is not told as done.
  if (remove_file_durably(latch_path()) != 0) return Rearm::kNotSaved;
  latched_by = LatchCause::kNone;
  generation.fetch_add(1);
  return Rearm::kRearmed;
}

uint32_t actuation_arm_generation() { return generation.load(); }

bool actuation_restore_latch() {
  std::string path = latch_path();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  std::string cause = "message";
  if (FileHandle f{S_ISREG(st.st_mode) ? fopen(path.c_str(), "r") : nullptr}) {
    char line[512] = "";
    if (fgets(line, sizeof line, f.get())) {
      if (JsonHandle root{cJSON_Parse(line)}) {
        const cJSON* c = cJSON_GetObjectItem(root.get(), "cause");
        if (cJSON_IsString(c)) cause = c->valuestring;
      }
    }
  }
  // Whatever the file holds, its presence is the latch: a damaged one still stops the unit.
  std::lock_guard<std::mutex> g(actuation_mutex);
  latched_by = cause_named(cause);
  rest_now();
  return true;
}

void actuation_limit(double fraction) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  gpio_propulsion_limit_set(fraction);
}

double actuation_limit_now() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  return gpio_propulsion_limit();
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
  latched_by = LatchCause::kNone;
  input_active = battery_critical = false;
  generation = 0;
  gPwmCount.store(0);
  gpio_common_reset();
  gpio_pwm_carship_reset();
  gpio_pwm_tank0202_reset();
  gpio_pwm_ptz_reset();
  alarm_buzzer_set(false);
}
