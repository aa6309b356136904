/*
 * Tests the two pin tables, one for digital outputs and one for software PWM, and the calls that
 * register, switch and rest their pins. A pin has to be registered before it can be switched, and
 * each switching call looks only in its own table. Lists end with -1 and each table has a fixed
 * size. The tests compare the recorded board calls, in order, with the log and the tables' counts.
 */
#include "actuation/gpio_common.h"

#include <climits>
#include <cmath>
#include <limits>

#include "actuation_fixture.h"

namespace {

using Registry = Actuation;

TEST_F(Registry, DigitalRegistrationDrivesEachPinLowBeforeTheNext) {
  // The -1 ends the list and isn't stored: three pins are counted, not four.
  const int pins[] = {5, 16, 7, -1};
  init_gpioWPi(pins);

  EXPECT_EQ(sim::journal(), (Journal{"pinMode(5,1)", dw(5, 0), "pinMode(16,1)", dw(16, 0), "pinMode(7,1)",
                                     dw(7, 0)}));
  ASSERT_EQ(gpioCount, 3);
  EXPECT_EQ(gpioWPi[0], 5);
  EXPECT_EQ(gpioWPi[1], 16);
  EXPECT_EQ(gpioWPi[2], 7);
  EXPECT_EQ(sim::pin(16).mode, OUTPUT);
}

TEST_F(Registry, SoftPwmRegistrationCreatesChannelsAtZeroWithRange100) {
  const int pins[] = {27, 3, -1};
  init_gpioPwm(pins);

  EXPECT_EQ(sim::journal(), (Journal{"softPwmCreate(27,0,100)", "softPwmCreate(3,0,100)"}));
  ASSERT_EQ(gpio_softpwmCount, 2);
  EXPECT_EQ(gpioPwm[0], 27);
  EXPECT_EQ(gpioPwm[1], 3);
  EXPECT_EQ(sim::pin(27).softpwm_range, 100);
  // Registering software PWM pins leaves the digital table empty.
  EXPECT_EQ(gpioCount, 0);
}

TEST_F(Registry, ListOfOnlyTheEndMarkRegistersNothing) {
  const int none[] = {-1};
  init_gpioWPi(none);
  init_gpioPwm(none);
  EXPECT_EQ(gpioCount, 0);
  EXPECT_EQ(gpio_softpwmCount, 0);

  // With both tables empty the bulk calls have nothing to loop over, and pin 0 is refused like any
  // other unregistered pin. A zeroed table entry must not pass for pin 0.
  sim::journal_clear();
  pin_all_default();
  pwm_all_default();
  pin_value(0, 1);
  pwm_value(0, 1);
  EXPECT_TRUE(sim::journal().empty());
}

TEST_F(Registry, NullListRegistersNothingAndSaysSo) {
  TestLog log;
  init_gpioWPi(nullptr);
  init_gpioPwm(nullptr);
  EXPECT_EQ(gpioCount, 0);
  EXPECT_EQ(gpio_softpwmCount, 0);
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(log.messages("ERROR"), (Journal{"init_gpioWPi: no pin list", "init_gpioPwm: no pin list"}));
}

TEST_F(Registry, BulkRestTouchesOnlyItsOwnTableInOrder) {
  const int outputs[] = {6, 10, 27, -1};
  const int soft[] = {4, 3, -1};
  init_gpioWPi(outputs);
  init_gpioPwm(soft);
  // Raises one pin in each table, so the bulk calls have a state to undo. The writes cover the
  // pins already at rest too.
  pin_value(10, 1);
  pwm_value(4, 1);

  EXPECT_EQ(journal_of_action(pin_all_default), (Journal{dw(6, 0), dw(10, 0), dw(27, 0)}));
  EXPECT_EQ(journal_of_action(pwm_all_default), (Journal{"softPwmWrite(4,0)", "softPwmWrite(3,0)"}));
  EXPECT_EQ(sim::pin(10).level, 0);
  EXPECT_EQ(sim::pin(4).softpwm, 0);
}

// One call to pin_value with the board writes and debug lines it should cause; both lists are
// empty when the call must be ignored.
struct PinCase {
  const char* name;
  int pin;
  int value;
  Journal writes;
  Journal debug;
};
// GoogleTest finds this overload by argument lookup and prints the case's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PinValue : public Registry, public ::testing::WithParamInterface<PinCase> {};

// 6 is a digital output, 27 a software-PWM pin only, 0 in neither table.
TEST_P(PinValue, SwitchesRegisteredDigitalOutputsOnly) {
  const PinCase& c = GetParam();
  TestLog log;
  const int outputs[] = {5, 6, -1};
  const int soft[] = {27, -1};
  init_gpioWPi(outputs);
  init_gpioPwm(soft);

  EXPECT_EQ(journal_of_action([&] { pin_value(c.pin, c.value); }), c.writes);
  EXPECT_EQ(log.messages("DEBUG"), c.debug);
}

// Only the values 0 and 1 switch a pin. The end mark -1 is tried as a pin because a search that
// ran on to it would find a match.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinValue,
    ::testing::Values(PinCase{"high", 6, 1, {dw(6, 1)}, {"pin:6,1"}},
                      PinCase{"low", 6, 0, {dw(6, 0)}, {"pin:6,0"}},
                      PinCase{"first_registered", 5, 1, {dw(5, 1)}, {"pin:5,1"}},
                      PinCase{"value_2", 6, 2, {}, {}},
                      PinCase{"value_minus_1", 6, -1, {}, {}},
                      PinCase{"unregistered", 0, 1, {}, {}},
                      PinCase{"software_pwm_pin", 27, 1, {}, {}},
                      PinCase{"end_mark_is_no_pin", -1, 1, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PwmCase {
  const char* name;
  double shot_speed;
  int pin;
  int value;
  Journal writes;
  Journal debug;
};
void PrintTo(const PwmCase& c, std::ostream* os) { *os << c.name; }

class PwmValue : public Registry, public ::testing::WithParamInterface<PwmCase> {};

TEST_P(PwmValue, SwitchesRegisteredSoftPwmPinsAtTheShotSpeed) {
  const PwmCase& c = GetParam();
  TestLog log;
  const int outputs[] = {6, -1};
  const int soft[] = {27, -1};
  init_gpioWPi(outputs);
  init_gpioPwm(soft);
  // Set before the call, because the duty is worked out from it: speed times 100, cut to a whole
  // number. 0.7 gives 70, while 0.29 times 100 comes out just under 29 in a double and gives 28.
  gpio_shot_speed_set(c.shot_speed);

  EXPECT_EQ(journal_of_action([&] { pwm_value(c.pin, c.value); }), c.writes);
  EXPECT_EQ(log.messages("DEBUG"), c.debug);
}

// Off logs the configured duty, not the 0 written. Speeds outside 0..1 pass through unchanged;
// one beyond the int range is held at its end instead of overflowing the conversion.
INSTANTIATE_TEST_SUITE_P(
    Cases, PwmValue,
    ::testing::Values(
        PwmCase{"on", 0.7, 27, 1, {"softPwmWrite(27,70)"}, {"pin:27,70"}},
        PwmCase{"off_logs_configured_duty", 0.7, 27, 0, {"softPwmWrite(27,0)"}, {"pin:27,70"}},
        PwmCase{"truncates_just_below_29", 0.29, 27, 1, {"softPwmWrite(27,28)"}, {"pin:27,28"}},
        PwmCase{"full", 1.0, 27, 1, {"softPwmWrite(27,100)"}, {"pin:27,100"}},
        PwmCase{"above_full_passes", 1.5, 27, 1, {"softPwmWrite(27,150)"}, {"pin:27,150"}},
        PwmCase{"negative_passes", -0.2, 27, 1, {"softPwmWrite(27,-20)"}, {"pin:27,-20"}},
        PwmCase{"beyond_int_held", 1e12, 27, 1, {"softPwmWrite(27,2147483647)"}, {"pin:27,2147483647"}},
        PwmCase{"below_int_held", -1e12, 27, 1, {"softPwmWrite(27,-2147483648)"}, {"pin:27,-2147483648"}},
        PwmCase{"not_a_number_is_0", std::numeric_limits<double>::quiet_NaN(), 27, 1, {"softPwmWrite(27,0)"},
                {"pin:27,0"}},
        PwmCase{"value_2", 0.7, 27, 2, {}, {}},
        PwmCase{"digital_output_pin", 0.7, 6, 1, {}, {}},
        PwmCase{"unregistered", 0.7, 0, 1, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, SoftPwmDutyOnTheBoardFollowsOnAndOff) {
  const int soft[] = {27, -1};
  init_gpioPwm(soft);
  // This test sets no shot speed, so the 70 comes from the speed already in force, 0.7.
  pwm_value(27, 1);
  EXPECT_EQ(sim::pin(27).softpwm, 70);
  pwm_value(27, 0);
  EXPECT_EQ(sim::pin(27).softpwm, 0);
}

// The exact journal shows that set-up writes no duty; the first one is left to a later call. Both
// pins get the same clock and range, so a duty means the same on each.
TEST_F(Registry, HardwarePwmSetUpIsSixCallsAndNoDuty) {
  EXPECT_EQ(journal_of_action(pwm_init_speed),
            (Journal{"pinMode(21,2)", "pinMode(2,2)", "pwmSetClock(21,480)", "pwmSetRange(21,1000)",
                     "pwmSetClock(2,480)", "pwmSetRange(2,1000)"}));
  for (int pin : {21, 2}) {
    EXPECT_EQ(sim::pin(pin).mode, PWM_OUTPUT) << pin;
    EXPECT_EQ(sim::pin(pin).clock, 480) << pin;
    EXPECT_EQ(sim::pin(pin).range, 1000u) << pin;
  }
}

// A case gives the length of the list, how many pins must end up in the table and the error
// expected for the rest.
struct CapacityCase {
  const char* name;
  bool digital;
  int length;
  int registered;
  Journal errors;
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class Capacity : public Registry, public ::testing::WithParamInterface<CapacityCase> {};

// The other table is filled first with a marker: a registration that ran past its own table
// would show there (and under the address sanitizer).
TEST_P(Capacity, RegistersUpToTheTableAndNamesHowManyWereRefused) {
  const CapacityCase& c = GetParam();
  TestLog log;
  std::vector<int> list;
  // Each pin number carries its position, 100 for the first and 139 for the fortieth, so a skipped
  // or misplaced entry shows in the table check.
  for (int i = 0; i < c.length; ++i) list.push_back(100 + i);
  list.push_back(-1);
  const int marker[] = {7, -1};
  if (c.digital) {
    init_gpioPwm(marker);
  } else {
    init_gpioWPi(marker);
  }
  // Drops the calls made for the marker, so the journal below holds only the registration under
  // test.
  sim::journal_clear();

  if (c.digital) {
    init_gpioWPi(list.data());
  } else {
    init_gpioPwm(list.data());
  }

  const int* table = c.digital ? gpioWPi : gpioPwm;
  EXPECT_EQ(c.digital ? gpioCount : gpio_softpwmCount, c.registered);
  for (int i = 0; i < c.registered; ++i) EXPECT_EQ(table[i], 100 + i) << i;
  // A refused pin must cause no board call either, so the expected journal stops at the registered
  // count: two calls for each digital pin, one for each software PWM pin.
  Journal expected;
  for (int i = 0; i < c.registered; ++i) {
    if (c.digital) {
      expected.push_back(call("pinMode", {100 + i, 1}));
      expected.push_back(dw(100 + i, 0));
    } else {
      expected.push_back(call("softPwmCreate", {100 + i, 0, 100}));
    }
  }
  EXPECT_EQ(sim::journal(), expected);
  EXPECT_EQ(log.messages("ERROR"), c.errors);
  const int* other = c.digital ? gpioPwm : gpioWPi;
  // The marker must still be the only entry in the other table and still be 7.
  EXPECT_EQ(c.digital ? gpio_softpwmCount : gpioCount, 1);
  EXPECT_EQ(other[0], 7);
}

// Each table is tried exactly full, which must log nothing, and overfilled. With 45 digital pins
// the first 40 are kept and a single message names the other 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Capacity,
    ::testing::Values(
        CapacityCase{"digital_full", true, 40, 40, {}},
        CapacityCase{"digital_one_over", true, 41, 40, {"init_gpioWPi: the table holds 40 pins, 1 more not registered"}},
        CapacityCase{"digital_far_over", true, 45, 40, {"init_gpioWPi: the table holds 40 pins, 5 more not registered"}},
        CapacityCase{"soft_full", false, 30, 30, {}},
        CapacityCase{"soft_over", false, 33, 30, {"init_gpioPwm: the table holds 30 pins, 3 more not registered"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
