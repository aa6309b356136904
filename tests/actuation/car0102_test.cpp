/*
 * Drives the model whose motor uses a direction pin, 26, beside its duty on pin 21, with steering
 * on pin 2. A throttle command writes the direction first and then the duty, so the tests compare
 * ordered journals. The meaning of a duty depends on the direction: with the pin high a smaller
 * duty is faster, with it low a larger one is. Steering gives the same duties as on the first car,
 * so it is tested against the shared tables.
 */
#include "actuation/gpio_pwm_car0102.h"

#include "actuation/car.h"
#include "actuation_fixture.h"

namespace {

class Car0102 : public Actuation {
 protected:
  void SetUp() override {
    Actuation::SetUp();
    // Registers the model's pins, 26 among them; the direction is written only to a registered
    // pin. The journal is cleared afterwards so the set-up calls don't show up in the comparisons.
    car_Init_0102();
    sim::journal_clear();
  }
};

void drive(uint8_t mode, uint8_t value) {
  auto record = command(mode, value);
  car0102_speed_change(record.data());
}

struct DutyBand {
  int lo, hi, duty;
};

// With the direction high the duty runs downwards, from 1000 in the lowest band to 0 in the top
// one. The table starts at 1 because value 0 takes a path of its own, tested separately.
const DutyBand kForward[] = {
    {1, 49, 1000},    {50, 55, 650},    {56, 60, 600},    {61, 65, 550},    {66, 70, 500},
    {71, 75, 450},    {76, 90, 400},    {91, 100, 400},   {101, 110, 350},  {111, 120, 350},
    {121, 130, 300},  {131, 140, 250},  {141, 150, 200},  {151, 160, 150},  {161, 170, 100},
    {171, 180, 50},   {181, 190, 50},   {191, 200, 0},
};

// With the direction low the duty rises with the value, and 0 belongs to the lowest band here.
const DutyBand kReverse[] = {
    {0, 49, 0},       {50, 55, 160},    {56, 60, 160},    {61, 65, 160},    {66, 70, 160},
    {71, 75, 160},    {76, 90, 160},    {91, 100, 185},   {101, 110, 210},  {111, 120, 235},
    {121, 130, 260},  {131, 140, 285},  {141, 150, 310},  {151, 160, 310},  {161, 170, 335},
    {171, 180, 360},  {181, 190, 385},  {191, 200, 510},
};

TEST_F(Car0102, ForwardSetsDirectionHighThenTheBandDuty) {
  for (const DutyBand& b : kForward) {
    for (int v : {b.lo, b.hi}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { drive(1, v); }), (Journal{dw(26, 1), pwm(21, b.duty)}));
    }
  }
}

TEST_F(Car0102, ReverseSetsDirectionLowThenTheBandDuty) {
  for (const DutyBand& b : kReverse) {
    for (int v : {b.lo, b.hi}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { drive(2, v); }), (Journal{dw(26, 0), pwm(21, b.duty)}));
    }
  }
}

TEST_F(Car0102, ForwardZeroRaisesThenDropsTheDirectionAndLogsBoth) {
  // Created before the first drive, so the log holds three lines: one from value 100 and two from
  // value 0. Clearing the journal doesn't touch the log.
  TestLog log;
  drive(1, 100);
  sim::journal_clear();
  EXPECT_EQ(journal_of_action([] { drive(1, 0); }), (Journal{dw(26, 1), dw(26, 0), pwm(21, 0)}));
  EXPECT_EQ(log.messages("DEBUG"), (Journal{"pin:26,1", "pin:26,1", "pin:26,0"}));
  EXPECT_EQ(sim::pin(26).level, 0);
}

TEST_F(Car0102, AboveTheTopBandOnlyTheDirectionIsWritten) {
  // Value 60 sets duty 600, the mark that both later commands must leave on pin 21.
  drive(1, 60);
  EXPECT_EQ(journal_of_action([] { drive(1, 201); }), (Journal{dw(26, 1)}));
  EXPECT_EQ(sim::pin(21).pwm, 600);
  EXPECT_EQ(journal_of_action([] { drive(2, 255); }), (Journal{dw(26, 0)}));
  EXPECT_EQ(sim::pin(21).pwm, 600);
}

TEST_F(Car0102, SteeringIsCarOnesAndTouchesNeitherMotorNorDirection) {
  for (const SteeringBand& b : steering_bands()) {
    for (int v : {b.lo, b.hi}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { drive(3, v); }), (Journal{pwm(2, steering_duty_of(b.left_angle))}));
      EXPECT_EQ(journal_of_action([&] { drive(4, v); }), (Journal{pwm(2, steering_duty_of(b.right_angle))}));
    }
  }
  EXPECT_TRUE(journal_of_action([] { drive(3, 121); }).empty());
  EXPECT_TRUE(journal_of_action([] { drive(4, 255); }).empty());
}

TEST_F(Car0102, AngleToDutyMatchesCarOne) {
  for (const AngleDuty& c : steering_duties()) {
    EXPECT_EQ(journal_of_action([&] { car0102_calculate_L_R(c.angle); }), (Journal{pwm(2, c.duty)}))
        << "angle " << c.angle;
  }
  // 36 is an angle where exact arithmetic would give 45, not 44; -5 and 200 lie outside 0..180 and
  // are held at the end duties 25 and 125.
  for (AngleDuty c : {AngleDuty{36, 44}, AngleDuty{-5, 25}, AngleDuty{200, 125}}) {
    EXPECT_EQ(journal_of_action([&] { car0102_calculate_L_R(c.angle); }), (Journal{pwm(2, c.duty)}))
        << "angle " << c.angle;
  }
}

TEST_F(Car0102, StopWritesBothDutiesAndLeavesTheDirection) {
  drive(1, 100);
  drive(3, 100);
  EXPECT_EQ(journal_of_action(car0102_speed_stop), (Journal{pwm(21, 0), pwm(2, 75)}));
  EXPECT_EQ(sim::pin(26).level, 1);
}

TEST_F(Car0102, OtherModesChangeNothingAndLogNothing) {
  // Catches a direction message logged for a mode that writes nothing.
  TestLog log;
  for (uint8_t mode : {0, 5, 255}) {
    EXPECT_TRUE(journal_of_action([&] { drive(mode, 100); }).empty()) << int(mode);
  }
  EXPECT_TRUE(log.messages("DEBUG").empty());
}

// Without the model's profile pin 26 is not registered: the motor still runs, the direction is
// left alone and nothing is logged.
TEST(Car0102Unregistered, DirectionPinOutsideTheRegistryIsLeftAlone) {
  TestLog log;
  // This test runs without the fixture, so it has to switch the journal on itself. Value 100 lies
  // in band 91..100, hence the duty 400.
  sim::journal_enable(true);
  drive(1, 100);
  EXPECT_EQ(sim::journal(), (Journal{pwm(21, 400)}));
  EXPECT_TRUE(log.messages("DEBUG").empty());
}

}  // namespace
