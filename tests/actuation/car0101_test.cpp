/*
 * Sends command records through speed_change and compares the pin writes they cause with tables of
 * expected duties. Throttle goes to pin 21 and steering to pin 2, both resting at 75; modes 1 and
 * 2 pick the throttle ladder, modes 3 and 4 the steering ladder. Comparing whole journals also
 * catches extra writes and writes in the wrong order. The angle functions beneath the steering
 * ladder are tested directly as well.
 */
#include "actuation/gpio_pwm_carship.h"

#include "actuation_fixture.h"

namespace {

using Car0101 = Actuation;

// Both bounds are inclusive. Forward duties fall below the rest value 75 as the command grows and
// reverse duties rise above it.
struct ThrottleBand {
  int lo, hi, forward, reverse;
};

// 101..110 reverse: 80, the pulse of the band below.
const ThrottleBand kThrottle[] = {
    {0, 49, 75, 75},     {50, 55, 71, 76},    {56, 60, 70, 77},    {61, 65, 70, 77},    {66, 70, 70, 78},
    {71, 75, 69, 78},    {76, 90, 68, 79},    {91, 100, 68, 80},   {101, 110, 66, 80},  {111, 120, 65, 81},
    {121, 130, 64, 82},  {131, 140, 62, 83},  {141, 150, 60, 84},  {151, 160, 59, 85},  {161, 170, 58, 86},
    {171, 180, 57, 87},  {181, 190, 56, 88},  {191, 200, 55, 89},
};

void drive(uint8_t mode, uint8_t value) {
  auto record = command(mode, value);
  speed_change(record.data());
}

TEST_F(Car0101, ThrottleLaddersWriteEachBandAtBothEdges) {
  for (const ThrottleBand& b : kThrottle) {
    for (int v : {b.lo, b.hi}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { drive(1, v); }), (Journal{pwm(21, b.forward)}));
      EXPECT_EQ(journal_of_action([&] { drive(2, v); }), (Journal{pwm(21, b.reverse)}));
    }
  }
}

TEST_F(Car0101, SteeringLaddersWriteTheAngleDutyAtBothEdges) {
  for (const SteeringBand& b : steering_bands()) {
    for (int v : {b.lo, b.hi}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { drive(3, v); }), (Journal{pwm(2, steering_duty_of(b.left_angle))}));
      EXPECT_EQ(journal_of_action([&] { drive(4, v); }), (Journal{pwm(2, steering_duty_of(b.right_angle))}));
    }
  }
}

TEST_F(Car0101, ValuesAboveTheTopBandLeaveThePinAsItWas) {
  // Puts both pins at known duties away from rest, 68 and 113, so a stray write of 75 would show
  // as well.
  drive(1, 100);
  drive(3, 100);
  struct {
    // The throttle ladders end at 200 and the steering ladders at 120, so 201 and 121 are the
    // first values past them.
    uint8_t mode, value;
  } const above[] = {{1, 201}, {1, 255}, {2, 201}, {2, 255}, {3, 121}, {3, 255}, {4, 121}, {4, 200}};
  for (const auto& c : above) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " value " + std::to_string(c.value));
    EXPECT_TRUE(journal_of_action([&] { drive(c.mode, c.value); }).empty());
  }
  EXPECT_EQ(sim::pin(21).pwm, 68);
  EXPECT_EQ(sim::pin(2).pwm, 113);
}

TEST_F(Car0101, OtherModesChangeNoPin) {
  for (uint8_t mode : {0, 5, 255}) {
    EXPECT_TRUE(journal_of_action([&] { drive(mode, 100); }).empty()) << int(mode);
  }
}

TEST_F(Car0101, OnlyModeAndValueOfTheRecordCount) {
  // The outer bytes are set to 0xff to show that they have no effect: mode 2 with value 100 falls
  // in band 91..100 and writes 80.
  const uint8_t record[4] = {0xff, 2, 100, 0xff};
  EXPECT_EQ(journal_of_action([&] { speed_change(record); }), (Journal{pwm(21, 80)}));
}

TEST_F(Car0101, EachChannelKeepsItsValueWhileTheOtherMoves) {
  drive(1, 150);
  drive(4, 45);
  drive(3, 0);
  EXPECT_EQ(sim::pin(21).pwm, 60);
  drive(2, 191);
  EXPECT_EQ(sim::pin(2).pwm, 75);
  EXPECT_EQ(sim::pin(21).pwm, 89);
}

TEST_F(Car0101, AngleToDutyFollowsTheGivenPrecisions) {
  std::vector<AngleDuty> cases = steering_duties();
  // Exact arithmetic would give 45, 90 and 115 for these three.
  cases.insert(cases.end(), {{36, 44}, {117, 89}, {162, 114}, {-5, 25}, {-1000, 25}, {181, 125}, {200, 125}});
  for (const AngleDuty& c : cases) {
    EXPECT_EQ(car_steering_duty(c.angle), c.duty) << "angle " << c.angle;
    EXPECT_EQ(journal_of_action([&] { car_calculate_L_R(c.angle); }), (Journal{pwm(2, c.duty)}))
        << "angle " << c.angle;
  }
}

TEST_F(Car0101, SteeringAngleOfEachValueBand) {
  // The left angle is tried at the lower edge and the right at the upper; the steering ladder test
  // covers both edges for each.
  for (const SteeringBand& b : steering_bands()) {
    EXPECT_EQ(car_left_angle(b.lo), b.left_angle) << b.lo;
    EXPECT_EQ(car_right_angle(b.hi), b.right_angle) << b.hi;
  }
  // Past the last band the result is empty rather than some angle, so a caller can tell "no
  // change" from a real position.
  EXPECT_FALSE(car_left_angle(121).has_value());
  EXPECT_FALSE(car_right_angle(121).has_value());
}

TEST_F(Car0101, MiddleWritesThrottleThenSteering) {
  // Moves both channels away from 75 first, throttle to 55 and steering to 125.
  drive(1, 200);
  drive(3, 120);
  EXPECT_EQ(journal_of_action(middle_pwm), (Journal{pwm(21, 75), pwm(2, 75)}));
}

}  // namespace
