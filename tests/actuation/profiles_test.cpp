/*
 * Runs one set of checks over six unit models: what starting a model writes to the pins, what its
 * exit writes and in which order, and how the watchdog brings an idle unit back to that exit
 * state. A Profile record carries a model's functions and the exact journals expected of them,
 * built by small helpers from pin lists. The parameterised tests start a model, disturb it as
 * commands would, then compare the journal or the simulated pins with the record. The tests after
 * them cover model numbers without an exit, a watchdog with no model started, and what single
 * models keep or leave alone.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "actuation/car.h"
#include "actuation/gpio_common.h"
#include "actuation/gpio_pwm_car0102.h"
#include "actuation/gpio_pwm_carship.h"
#include "actuation/gpio_pwm_ptz.h"
#include "actuation/gpio_pwm_tank0202.h"
#include "actuation/pao.h"
#include "actuation/ship.h"
#include "actuation/tank.h"
#include "actuation_fixture.h"
#include "base/delay.h"

namespace {

// Order counts in these lists: the journals are compared whole and gpioWPi index by index. Pins 2
// and 21 appear just in the 0201 list, since the other models run them as hardware PWM; 27 is left
// out where it is software PWM.
const std::vector<int> kCarOutputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTank0201Outputs = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTank0202Outputs = {5, 6, 7, 16, 20, 22, 23, 24, 26};
const std::vector<int> kPtzOutputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};

// The set-up is exact to the call: both pins change mode first, then clock and range follow pin by
// pin, 21 before 2.
const Journal kHardwarePwm = {"pinMode(21,2)",        "pinMode(2,2)",       "pwmSetClock(21,480)",
                              "pwmSetRange(21,1000)", "pwmSetClock(2,480)", "pwmSetRange(2,1000)"};
// Same sequence as above but with range 1024, so a duty here is a share of 1024 and cannot be
// compared with the other models' duties.
const Journal kServoPwm = {"pinMode(21,2)",        "pinMode(2,2)",       "pwmSetClock(21,480)",
                           "pwmSetRange(21,1024)", "pwmSetClock(2,480)", "pwmSetRange(2,1024)"};

// A pin is made an output and driven low before the next one is touched, so the two calls
// alternate in the journal instead of forming two runs.
Journal registration(const std::vector<int>& outputs) {
  Journal j;
  for (int p : outputs) {
    j.push_back(call("pinMode", {p, 1}));
    j.push_back(dw(p, 0));
  }
  return j;
}

Journal all_low(const std::vector<int>& outputs) {
  Journal j;
  for (int p : outputs) j.push_back(dw(p, 0));
  return j;
}

Journal join(std::initializer_list<Journal> parts) {
  Journal j;
  for (const Journal& p : parts) j.insert(j.end(), p.begin(), p.end());
  return j;
}

// The drive function's bool is dropped, because these tests judge a command by the pins and the
// journal.
void send(bool (*drive)(const uint8_t*), uint8_t mode, uint8_t value) {
  auto record = command(mode, value);
  drive(record.data());
}

struct Duty {
  int pin, duty;
};

// All that differs between models sits here, so a new model needs a new record and no new test.
// The two call lists are complete: one extra, missing or swapped write fails the comparison.
struct Profile {
  const char* name;
  void (*init)();
  void (*exit)();
  // The model code as a number, 0301 being 301. Starting the model must leave it in
  // AppExit_pin_pwm, and model_exit must map it back to the exit above.
  int model_number;
  std::vector<int> outputs;
  // True where pin 27 is software PWM; it is then missing from outputs and has to be checked
  // separately.
  bool soft_27;
  Journal init_calls;
  Journal exit_calls;
  // Moves the drive away from rest and switches outputs on, as commands would.
  std::function<void()> disturb;
  // Hardware duties the rest state holds.
  std::vector<Duty> rest_duties;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace;
// failures then show the model's name instead of raw bytes.
void PrintTo(const Profile& c, std::ostream* os) { *os << c.name; }

std::vector<Profile> profiles() {
  return {
      {"car_0101", car_Init_0101, car_exit_0101, 101, kCarOutputs, false,
       join({registration(kCarOutputs), kHardwarePwm, {pwm(21, 75), pwm(2, 75)}}),
       join({{pwm(21, 75), pwm(2, 75)}, all_low(kCarOutputs)}),
       [] {
         // Value 150 and steering 100 take both duties off 75, and two outputs go high. A disturb
         // must change something at_rest looks at, or the idle test stops at its first assertion.
         send(speed_change, 1, 150);
         send(speed_change, 3, 100);
         pin_value(6, 1);
         pin_value(27, 1);
       },
       {{21, 75}, {2, 75}}},
      {"car_0102", car_Init_0102, car_exit_0102, 102, kCarOutputs, false,
       join({registration(kCarOutputs), kHardwarePwm, {pwm(21, 0), pwm(2, 75)}}),
       join({{pwm(21, 0), pwm(2, 75)}, all_low(kCarOutputs)}),
       [] {
         send(car0102_speed_change, 1, 100);
         send(car0102_speed_change, 4, 100);
         pin_value(6, 1);
       },
       {{21, 0}, {2, 75}}},
      {"tank_0201", tank_Init_0201, tank_exit_0201, 201, kTank0201Outputs, false,
       registration(kTank0201Outputs),
       join({all_low(kTank0201Outputs), {dw(2, 0), dw(21, 0)}}),
       [] {
         // With no hardware PWM here, 2 and 21 are switched like the other outputs. The exit
         // writes them low twice, once within the list and once more at the end, and the expected
         // journal holds both.
         pin_value(2, 1);
         pin_value(21, 1);
         pin_value(6, 1);
       },
       {}},
      {"tank_0202", tank_Init_0202, tank_exit_0202, 202, kTank0202Outputs, true,
       join({registration(kTank0202Outputs), {"softPwmCreate(27,0,100)"}, kHardwarePwm}),
       join({all_low(kTank0202Outputs), {"softPwmWrite(27,0)", pwm(21, 75), pwm(2, 75)}}),
       [] {
         send(tank0202_change, 1, 100);
         send(tank0202_change, 3, 100);
         pwm_value(27, 1);
         pin_value(6, 1);
       },
       {{21, 75}, {2, 75}}},
      {"ship_0301", ship_Init_0301, ship_exit_0301, 301, kCarOutputs, false,
       join({registration(kCarOutputs), kHardwarePwm}),
       join({{pwm(21, 0), pwm(2, 0), dw(5, 0), dw(7, 0), dw(24, 0), dw(26, 0)}, all_low(kCarOutputs)}),
       [] {
         // Start-up sets no duty on this model, so the duty to be cut comes from this command.
         // Exit zeroes the duties and the four direction pins first, then runs through the whole
         // list, writing 5, 7, 24 and 26 a second time.
         send(ship_speed_change, 1, 100);
         pin_value(6, 1);
       },
       {{21, 0}, {2, 0}}},
      // The head keeps its position: the rest duties are where the moves left the servos.
      {"ptz_0401", ptr_Init_0401, ptz_exit_0401, 401, kPtzOutputs, true,
       join({registration(kPtzOutputs), {"softPwmCreate(27,0,100)"}, kServoPwm, {pwm(21, 59), pwm(2, 59)}}),
       join({{"softPwmWrite(27,0)"}, all_low(kPtzOutputs)}),
       [] {
         ::testing::internal::CaptureStdout();
         // One step each takes pins 2 and 21 from 59 to 60, and 60 is what the rest duties below
         // expect. What makes this head count as disturbed is therefore pins 6 and 27, not the
         // servos.
         PTZ_pwm_right();
         PTZ_pwm_up();
         ::testing::internal::GetCapturedStdout();
         pwm_value(27, 1);
         pin_value(6, 1);
       },
       {{21, 60}, {2, 60}}},
  };
}

class ModelProfile : public Actuation, public ::testing::WithParamInterface<Profile> {};

TEST_P(ModelProfile, InitialisationRegistersSetsUpAndMarksTheModel) {
  const Profile& p = GetParam();
  EXPECT_EQ(journal_of_action(p.init), p.init_calls);
  EXPECT_EQ(AppExit_pin_pwm, p.model_number);
  // An assertion, not an expectation: the loop below indexes outputs up to gpioCount and would
  // read past its end if the counts differed.
  ASSERT_EQ(gpioCount, static_cast<int>(p.outputs.size()));
  for (int i = 0; i < gpioCount; ++i) EXPECT_EQ(gpioWPi[i], p.outputs[i]) << i;
  EXPECT_EQ(gpio_softpwmCount, p.soft_27 ? 1 : 0);
  if (p.soft_27) {
    EXPECT_EQ(gpioPwm[0], 27);
  }
}

TEST_P(ModelProfile, ExitWritesTheRestStateInOrder) {
  const Profile& p = GetParam();
  p.init();
  p.disturb();
  EXPECT_EQ(journal_of_action(p.exit), p.exit_calls);
  // The second run starts from rest and must write the same again. Exit may not skip pins that are
  // already low, as the watchdog test expects the full list on every late tick.
  EXPECT_EQ(journal_of_action(p.exit), p.exit_calls);
}

TEST_P(ModelProfile, ModelNumberSelectsThisExit) {
  const Profile& p = GetParam();
  EXPECT_EQ(model_exit(p.model_number), p.exit);
}

// Pin 27 is a digital output on four models and a software-PWM pin on 0202 and 0401.
TEST_P(ModelProfile, Pin27AnswersOnlyItsOwnTable) {
  // Both calls are made on every model, and the journal shows which one answered. On a
  // software-PWM model the value 1 becomes duty 70, and exit takes it back to 0.
  const Profile& p = GetParam();
  p.init();
  sim::journal_clear();
  pin_value(27, 1);
  pwm_value(27, 1);
  if (p.soft_27) {
    EXPECT_EQ(sim::journal(), (Journal{"softPwmWrite(27,70)"}));
    EXPECT_EQ(sim::pin(27).softpwm, 70);
    p.exit();
    EXPECT_EQ(sim::pin(27).softpwm, 0);
  } else if (std::find(p.outputs.begin(), p.outputs.end(), 27) != p.outputs.end()) {
    EXPECT_EQ(sim::journal(), (Journal{dw(27, 1)}));
  } else {
    EXPECT_TRUE(sim::journal().empty());
  }
}

// Ticks 1 to 4 after a command pass silently; from the fifth on every tick stops the unit.
TEST_P(ModelProfile, WatchdogStopsFromTheFifthTickOn) {
  const Profile& p = GetParam();
  p.init();
  p.disturb();
  // Starts the count afresh, so that tick 1 of the loop is the first since the last command.
  gPwmCount = 0;
  sim::journal_clear();
  for (int tick = 1; tick <= 4; ++tick) EXPECT_FALSE(watchdog_tick()) << tick;
  EXPECT_TRUE(sim::journal().empty());
  for (int tick = 5; tick <= 7; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    // Cleared on each pass, so the comparison proves a full stop for this very tick and not one
    // left from the tick before.
    sim::journal_clear();
    EXPECT_TRUE(watchdog_tick());
    EXPECT_EQ(sim::journal(), p.exit_calls);
  }
}

// A watchdog running as on the unit: a tick every 100 ms until stopped.
class RunningWatchdog {
 public:
  RunningWatchdog()
      : thread_([this] {
          while (!stop_) {
            Delay_Ms(0, 100);
            watchdog_tick();
          }
        }) {}
  ~RunningWatchdog() {
    // The thread may still finish its delay and tick once more after the flag is set, so this can
    // block for about 100 ms. Once join returns no further tick can come.
    stop_ = true;
    thread_.join();
  }

 private:
  // Must be declared before thread_: members are built in this order, and the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Looks at the simulated pin states rather than the journal, so it can be polled while the
// watchdog thread writes, and it does not care in which order the pins got there.
bool at_rest(const Profile& p) {
  for (int pin : p.outputs) {
    if (sim::pin(pin).level != 0) return false;
  }
  for (const Duty& d : p.rest_duties) {
    if (sim::pin(d.pin).pwm != d.duty) return false;
  }
  return !p.soft_27 || sim::pin(27).softpwm == 0;
}

TEST_P(ModelProfile, IdleUnitIsBroughtToRestByTheWatchdog) {
  const Profile& p = GetParam();
  p.init();
  p.disturb();
  // Without this check a disturb that changed nothing would let the test pass with no watchdog at
  // all.
  ASSERT_FALSE(at_rest(p));
  gPwmCount = 0;
  bool rested = false;
  {
    // The inner scope joins the thread before the expectations below run. The fifth tick falls
    // about 500 ms in, well inside the 5 s limit.
    RunningWatchdog watchdog;
    rested = support::wait_until([&] { return at_rest(p); }, std::chrono::seconds(5));
  }
  EXPECT_TRUE(rested);
  EXPECT_GE(gPwmCount.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelProfile, ::testing::ValuesIn(profiles()),
                         [](const auto& info) { return std::string(info.param.name); });

using Profiles = Actuation;

TEST_F(Profiles, UnknownModelNumbersHaveNoExit) {
  // Neighbours of real numbers, such as 103 and 203, together with zero, a negative and a large
  // value; none may fall through to another model's exit.
  for (int number : {0, 1, 100, 103, 200, 203, 300, 302, 400, 402, 501, 65535, -101}) {
    EXPECT_EQ(model_exit(number), nullptr) << number;
  }
}

TEST_F(Profiles, WithoutAModelTheWatchdogTouchesNothing) {
  sim::journal_clear();
  // Ten ticks go well past the fifth, where a started model would be stopped.
  for (int tick = 1; tick <= 10; ++tick) EXPECT_FALSE(watchdog_tick()) << tick;
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(AppExit_pin_pwm, 0);
}

TEST_F(Profiles, Tank0201KeepsPins2And21AsPlainOutputs) {
  tank_Init_0201();
  for (int pin : {2, 21}) {
    EXPECT_EQ(sim::pin(pin).mode, OUTPUT) << pin;
    pin_value(pin, 1);
    EXPECT_EQ(sim::pin(pin).level, 1) << pin;
  }
}

TEST_F(Profiles, RestStateRightAfterCar0101Start) {
  car_Init_0101();
  EXPECT_EQ(sim::pin(21).pwm, 75);
  EXPECT_EQ(sim::pin(2).pwm, 75);
  for (int pin : kCarOutputs) {
    EXPECT_EQ(sim::pin(pin).mode, OUTPUT) << pin;
    EXPECT_EQ(sim::pin(pin).level, 0) << pin;
  }
}

// Mode 4 latches a right turn, and exit leaves count_mode at 4. The next forward command therefore
// raises pin 5 but not 24, with duty 550 for value 100.
TEST_F(Profiles, ShipExitKeepsTheLatchedTurn) {
  ship_Init_0301();
  send(ship_speed_change, 4, 80);
  ship_exit_0301();
  EXPECT_EQ(count_mode, 4);
  sim::journal_clear();
  send(ship_speed_change, 1, 100);
  EXPECT_EQ(sim::journal(), (Journal{dw(5, 1), dw(7, 0), dw(24, 0), dw(26, 0), pwm(21, 550), pwm(2, 550)}));
}

TEST_F(Profiles, PanTiltExitMovesNoServo) {
  ptr_Init_0401();
  ::testing::internal::CaptureStdout();
  PTZ_pwm_left();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(sim::pin(2).pwm, 58);
  sim::journal_clear();
  // Pan was moved to 58 and tilt left at 59, so a servo write back to the start position would
  // show on pin 2.
  ptz_exit_0401();
  EXPECT_TRUE(sim::journal_of({"pwmWrite", "pinMode", "pwmSetClock", "pwmSetRange"}).empty());
  EXPECT_EQ(sim::pin(2).pwm, 58);
  EXPECT_EQ(sim::pin(21).pwm, 59);
}

}  // namespace
