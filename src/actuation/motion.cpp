#include "actuation/motion.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "actuation/actuation.h"
#include "actuation/alarm.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/latch_file.h"
#include "base/counters.h"
#include "logging/log.h"
#include "settings/settings.h"

std::atomic<int32_t> gPwmCount{0};

namespace {

// After the first idle rest the counter stays here, so that it never overflows.
constexpr int32_t kRestedTicks = kIdleTicks + 1;

enum class Event { kCommand, kTick, kAlarm, kLatch, kRearm, kInput, kBattery, kHalt };
constexpr int kEvents = 8;

// One event's input and its answer; each step reads the fields of its own event.
struct Context {
  const MotionCommand* command = nullptr;
  int64_t now_ms = 0;
  bool take_hold = true;  // false: judge only (motion_admits)
  MotionAnswer answer;
  bool done = false;  // tick: an exit was called; alarm: the level applied; latch: newly latched
  AlarmLevel alarm = AlarmLevel::kNone;
  LatchCause cause = LatchCause::kNone;
  const std::string* why = nullptr;
  bool save = true;  // latch: write the file (false: restored from it)
  Rearm rearm = Rearm::kNotLatched;
  const std::string* driver = nullptr;  // re-arm: who asks; latch: who sent it ("" for no driver)
  uint32_t latch_named = 0;             // re-arm: the latch it names (0: none)
  uint32_t restored_id = 0;             // latch: the identity read back from the file
  bool active = false;  // the stop input
  BatteryReport battery;
};

// Under actuation_mutex, with the state. The latch's cause is kept apart from the state: a unit
// halted while latched is halted, and its latch still holds for the next start.
MotionState state = MotionState::kAtRest;
std::atomic<bool> halted{false};  // read without the lock by actuation_halted
LatchCause latched_by = LatchCause::kNone;
// A latch whose file could not be written holds all the same, and is written again later.
bool latch_saved = true;
std::string latch_reason;
std::string latch_driver;  // who sent the latching message, or ""
// The latch's identity (latch_file.h): one more at each latch.
uint32_t latch_id = 0;
uint32_t latch_next = 0;
bool input_active = false;
bool battery_holds = false;  // the battery keeps a re-arm back
BatteryReport::Level battery_level = BatteryReport::Level::kOk;
std::atomic<uint32_t> generation{0};

void rest_now() {
  if (ModelExit exit_fn = model_exit(AppExit_pin_pwm)) exit_fn();
}

bool idle() { return gPwmCount.load(std::memory_order_relaxed) >= kIdleTicks; }

// The steps: each returns the next state.

MotionState refuse_halted(Context& c) {
  c.answer.motion = Motion::kHalted;
  return MotionState::kHalted;
}

// The holder's commands still renew its hold while latched: it keeps the unit to re-arm it.
MotionState refuse_latched(Context& c) {
  if (c.command) driver_hold_renew(c.command->driver, c.now_ms, g_settings.driver_hold_ms);
  c.answer.motion = Motion::kLatched;
  return MotionState::kLatched;
}

// The command's writes: kApplied when it wrote an output, or what it was instead.
Motion write_command(const MotionCommand& cmd) {
  if (cmd.kind == MotionCommand::Kind::kPin) {
    bool wrote = pin_value(cmd.record[1], cmd.record[2]);
    wrote = pwm_value(cmd.record[1], cmd.record[2]) || wrote;
    return wrote ? Motion::kApplied : Motion::kNotOutput;
  }
  const ModelRow* row = model_row_of(AppExit_pin_pwm);
  if (!row || !row->drive) return Motion::kNoDrive;
  return row->drive(cmd.record) ? Motion::kApplied : Motion::kNoWrite;
}

MotionState apply_command(Context& c) {
  const MotionCommand& cmd = *c.command;
  MotionState now = state;
  if (cmd.generation != kAnyGeneration && cmd.generation != generation.load()) {
    c.answer.motion = Motion::kBeforeRearm;
    return now;
  }
  const Settings& s = g_settings;
  if (!driver_hold_would_admit(cmd.driver, c.now_ms, s.driver_hold_ms, s.driver_required, c.answer.why)) {
    c.answer.motion = Motion::kHeld;
    return now;
  }
  if (!c.take_hold) return now;
  // Every command that gets this far counts for the watchdog, whatever it then writes.
  gPwmCount.store(0, std::memory_order_relaxed);
  c.answer.motion = write_command(cmd);
  if (c.answer.motion != Motion::kApplied) return now;
  // Only a command that moved something takes or renews the hold.
  std::string unused;
  driver_hold_admit(cmd.driver, c.now_ms, s.driver_hold_ms, s.driver_required, unused, c.answer.holder_changed);
  return MotionState::kDriving;
}

MotionState tick(Context& c) {
  int32_t count = gPwmCount.load(std::memory_order_relaxed) + 1;
  if (count < kIdleTicks) {
    gPwmCount.store(count, std::memory_order_relaxed);
    return state;
  }
  if (count == kIdleTicks) count_event(Count::kWatchdogRests);
  gPwmCount.store(kRestedTicks, std::memory_order_relaxed);
  if (ModelExit exit_fn = model_exit(AppExit_pin_pwm)) {
    exit_fn();
    c.done = true;
  }
  return state == MotionState::kDriving ? MotionState::kAtRest : state;
}

MotionState stay(Context&) { return state; }

MotionState sound_alarm(Context& c) {
  if (!idle()) return state;
  switch (c.alarm) {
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
  c.done = true;
  return state;
}

LatchRecord latch_record() {
  LatchRecord r;
  r.cause = latch_cause_name(latched_by);
  r.reason = latch_reason;
  r.driver = latch_driver;
  r.id = latch_id;
  return r;
}

// At rest first: the disk can wait a few milliseconds, the motors cannot. The first cause stands.
MotionState latch(Context& c) {
  if (state != MotionState::kHalted) rest_now();
  MotionState next = state == MotionState::kHalted ? MotionState::kHalted : MotionState::kLatched;
  c.done = latched_by == LatchCause::kNone;
  if (c.done) {
    latched_by = c.cause;
    if (c.save) count_latch(static_cast<int>(c.cause));
    latch_reason = *c.why;
    latch_driver = c.driver ? *c.driver : "";
  }
  // Every stop names a latch of its own (the first cause stands), which no earlier re-arm clears.
  if (c.restored_id != 0) {
    latch_id = c.restored_id;
  } else {
    if (latch_next == 0) latch_next = latch_first_id();
    latch_id = latch_next;
  }
  latch_next = latch_id + 1;
  latch_saved = true;
  if (c.save && latch_file_write(latch_record()) != 0) {
    latch_saved = false;
    my_zlog_error("Emergency stop latched but not saved to %s: %s", latch_file_path().c_str(), strerror(errno));
  }
  return next;
}

MotionState not_latched(Context& c) {
  c.rearm = Rearm::kNotLatched;
  return state;
}

MotionState refuse_rearm_halted(Context& c) {
  c.rearm = Rearm::kHalted;
  return MotionState::kHalted;
}

MotionState rearm(Context& c) {
  if (c.latch_named != latch_id) {
    c.rearm = Rearm::kOtherLatch;
    return state;
  }
  std::string holder = driver_holder(c.now_ms, g_settings.driver_hold_ms);
  if (!holder.empty() && holder != *c.driver) {
    c.rearm = Rearm::kHeldByOther;
    c.answer.why = holder;
    return state;
  }
  // What holds a re-arm back, the first found: safe mode, the stop input, a critical battery.
  const std::pair<bool, Rearm> holds[] = {
      {motion_in_safe_mode(), Rearm::kSafeMode}, {input_active, Rearm::kInputActive}, {battery_holds, Rearm::kBatteryCritical}};
  for (const auto& [held, refusal] : holds) {
    if (!held) continue;
    c.rearm = refusal;
    return state;
  }
  // Off the disk first: a latch back after a restart is safe, a re-arm that fails is not told done.
  if (latch_file_remove() != 0) {
    c.rearm = Rearm::kNotSaved;
    return state;
  }
  latched_by = LatchCause::kNone;
  latch_saved = true;
  latch_id = 0;
  latch_driver.clear();
  generation.fetch_add(1);
  c.rearm = Rearm::kRearmed;
  return MotionState::kAtRest;
}

MotionState input_edge(Context& c) {
  input_active = c.active;
  if (!c.active) return state;
  static const std::string why = "stop input active";
  c.cause = LatchCause::kInput;
  c.why = &why;
  return latch(c);
}

MotionState battery_report(Context& c) {
  const BatteryReport& b = c.battery;
  bool critical = b.level == BatteryReport::Level::kCritical;
  bool became_critical = critical && battery_level != BatteryReport::Level::kCritical;
  battery_level = b.level;
  battery_holds = critical || (latched_by == LatchCause::kBattery && !b.recovered);
  gpio_propulsion_limit_set(b.level == BatteryReport::Level::kOk ? 1.0 : b.limit);
  if (!became_critical) return state;
  static const std::string why = "battery critical";
  c.cause = LatchCause::kBattery;
  c.why = &why;
  return latch(c);
}

MotionState halt(Context& c) {
  if (ModelExit exit_fn = model_exit(AppExit_pin_pwm)) {
    exit_fn();
    c.done = true;
  }
  halted = true;
  return MotionState::kHalted;
}

using Step = MotionState (*)(Context&);

// The whole of motion: what each event does in each state. A halted unit moves nothing again;
// its latch and stop input are still kept, for the next start's sake.
const Step kSteps[4][kEvents] = {
    //            command         tick  alarm        latch  re-arm               input       battery         halt
    /* at rest */ {apply_command, tick, sound_alarm, latch, not_latched,         input_edge, battery_report, halt},
    /* driving */ {apply_command, tick, sound_alarm, latch, not_latched,         input_edge, battery_report, halt},
    /* latched */ {refuse_latched, tick, sound_alarm, latch, rearm,              input_edge, battery_report, halt},
    /* halted  */ {refuse_halted, stay, stay,        latch, refuse_rearm_halted, input_edge, stay,           stay},
};

void run(Event event, Context& c) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  state = kSteps[static_cast<int>(state)][static_cast<int>(event)](c);
}

}  // namespace

const char* motion_state_name(MotionState s) {
  switch (s) {
    case MotionState::kAtRest: return "at rest";
    case MotionState::kDriving: return "driving";
    case MotionState::kLatched: return "latched";
    case MotionState::kHalted: return "halted";
  }
  return "";
}

MotionState motion_state() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  return state;
}

MotionAnswer motion_command(const MotionCommand& command, int64_t now_ms) {
  Context c;
  c.command = &command;
  c.now_ms = now_ms;
  run(Event::kCommand, c);
  return c.answer;
}

MotionAnswer motion_admits(const MotionCommand& command, int64_t now_ms) {
  Context c;
  c.command = &command;
  c.now_ms = now_ms;
  c.take_hold = false;
  run(Event::kCommand, c);
  return c.answer;
}

Motion actuation_drive(const uint8_t* record, uint32_t arrived_in) {
  MotionCommand command;
  memcpy(command.record, record, sizeof command.record);
  command.generation = arrived_in;
  return motion_command(command, 0).motion;
}

Motion actuation_pin(int pin, int level, uint32_t arrived_in) {
  MotionCommand command;
  command.kind = MotionCommand::Kind::kPin;
  command.record[1] = static_cast<uint8_t>(pin);
  command.record[2] = static_cast<uint8_t>(level);
  command.generation = arrived_in;
  return motion_command(command, 0).motion;
}

bool motion_tick() {
  Context c;
  run(Event::kTick, c);
  return c.done;
}

bool actuation_alarm(AlarmLevel level) {
  Context c;
  c.alarm = level;
  run(Event::kAlarm, c);
  return c.done;
}

const char* latch_cause_name(LatchCause cause) {
  switch (cause) {
    case LatchCause::kMessage: return "message";
    case LatchCause::kInput: return "input";
    case LatchCause::kBattery: return "battery";
    case LatchCause::kSafeMode: return "safe mode";
    case LatchCause::kNone: break;
  }
  return "";
}

bool actuation_latch(LatchCause cause, const std::string& why, const std::string& driver) {
  Context c;
  c.cause = cause;
  c.why = &why;
  c.driver = &driver;
  run(Event::kLatch, c);
  return c.done;
}

LatchCause actuation_latched() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  return latched_by;
}

LatchInfo actuation_latch_info() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (latched_by == LatchCause::kNone) return LatchInfo{};
  return LatchInfo{latched_by, latch_id, latch_reason, latch_driver, latch_saved};
}

bool actuation_latch_saved() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  return latched_by == LatchCause::kNone || latch_saved;
}

bool motion_save_latch() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (latched_by == LatchCause::kNone || latch_saved) return true;
  if (latch_file_write(latch_record()) != 0) return false;
  latch_saved = true;
  my_zlog_warn("Emergency stop latch saved to %s at last: it holds across a restart again", latch_file_path().c_str());
  return true;
}

Rearm actuation_rearm(uint32_t latch, const std::string& driver, int64_t now_ms) {
  Context c;
  c.latch_named = latch;
  c.driver = &driver;
  c.now_ms = now_ms;
  run(Event::kRearm, c);
  return c.rearm;
}

uint32_t actuation_arm_generation() { return generation.load(); }

bool actuation_restore_latch() {
  LatchRecord saved;
  if (!latch_file_read(saved)) return false;
  const std::string& name = saved.cause;
  Context c;
  c.cause = LatchCause::kMessage;
  for (LatchCause named : {LatchCause::kInput, LatchCause::kBattery, LatchCause::kSafeMode})
    if (name == latch_cause_name(named)) c.cause = named;
  c.why = saved.reason.empty() ? &name : &saved.reason;
  c.driver = &saved.driver;
  // A file of an earlier version has no identity: it gets a new one, written back.
  c.restored_id = saved.id;
  c.save = saved.id == 0;
  run(Event::kLatch, c);
  return true;
}

void motion_renew_hold(const std::string& driver, int64_t now_ms) {
  driver_hold_renew(driver, now_ms, g_settings.driver_hold_ms);
}
HoldRelease motion_release(const std::string& driver, int64_t now_ms, std::string& holder) {
  return driver_release(driver, now_ms, g_settings.driver_hold_ms, holder);
}
std::string motion_holder(int64_t now_ms) { return driver_holder(now_ms, g_settings.driver_hold_ms); }

void motion_input(bool active) {
  Context c;
  c.active = active;
  run(Event::kInput, c);
}

void motion_battery(const BatteryReport& report) {
  Context c;
  c.battery = report;
  run(Event::kBattery, c);
}

double actuation_limit_now() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  return gpio_propulsion_limit();
}

bool actuation_halt() {
  Context c;
  run(Event::kHalt, c);
  return c.done;
}

bool actuation_halted() { return halted.load(); }

void actuation_start(const ModelRow& row) {
  std::lock_guard<std::mutex> g(actuation_mutex);
  if (state == MotionState::kHalted) return;
  row.init();
}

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

void actuation_reset() {
  std::lock_guard<std::mutex> g(actuation_mutex);
  AppExit_pin_pwm = 0;
  state = MotionState::kAtRest;
  halted = false;
  latched_by = LatchCause::kNone;
  latch_saved = true;
  latch_reason = latch_driver = "";
  latch_id = latch_next = 0;
  input_active = battery_holds = false;
  motion_safe_mode(false, "");
  battery_level = BatteryReport::Level::kOk;
  generation = 0;
  gPwmCount.store(0);
  driver_hold_reset();
  gpio_common_reset();
  gpio_pwm_carship_reset();
  gpio_pwm_tank0202_reset();
  gpio_pwm_ptz_reset();
  alarm_buzzer_set(false);
}
