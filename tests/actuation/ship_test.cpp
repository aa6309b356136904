/*
 * Checks the ship's drive: four direction pins, one duty written alike to pins 21 and 2, and a
 * turn that is latched first and applied by later commands. The band table gives the duty for a
 * value, and the journals hold the direction writes of the six motions in order. Motions are first
 * called directly, then through ship_speed_change, where count_mode holds the latched turn (3
 * left, 4 right, 0 none) from one command to the next.
 */
#include "actuation/gpio_pwm_carship.h"

#include "actuation_fixture.h"

namespace {

using Ship = Actuation;

// Both bounds are inclusive.
struct SpeedBand {
  int lo, hi, duty;
};

// The bands join without gaps, so testing lo and hi of each covers every step of the ladder. Value
// 100 falls in 91 to 100 and gives 550; the last two bands share the duty 1000.
const SpeedBand kSpeed[] = {
    {0, 50, 0},       {51, 55, 200},    {56, 60, 300},    {61, 65, 350},    {66, 70, 400},
    {71, 75, 450},    {76, 90, 500},    {91, 100, 550},   {101, 110, 600},  {111, 120, 650},
    {121, 130, 700},  {131, 140, 750},  {141, 150, 800},  {151, 160, 850},  {161, 170, 900},
    {171, 180, 950},  {181, 190, 1000}, {191, 200, 1000},
};

// Right back: the first band ends one value lower.
const SpeedBand kSpeedRightBack[] = {
    {0, 49, 0},       {50, 55, 200},    {56, 60, 300},    {61, 65, 350},    {66, 70, 400},
    {71, 75, 450},    {76, 90, 500},    {91, 100, 550},   {101, 110, 600},  {111, 120, 650},
    {121, 130, 700},  {131, 140, 750},  {141, 150, 800},  {151, 160, 850},  {161, 170, 900},
    {171, 180, 950},  {181, 190, 1000}, {191, 200, 1000},
};

// Pins 5 and 7 form one pair and 24 and 26 the other. One pin of a pair high selects its
// direction, and both low leaves that side undriven, which is how the turning variants below
// steer.
const Journal kForward = {dw(5, 1), dw(7, 0), dw(24, 1), dw(26, 0)};
const Journal kBack = {dw(5, 0), dw(7, 1), dw(24, 0), dw(26, 1)};
// The order differs from the other journals: this motion writes 24 and 26 before 5 and 7, and the
// comparison holds it to that.
const Journal kLeftForward = {dw(24, 1), dw(26, 0), dw(5, 0), dw(7, 0)};
const Journal kRightForward = {dw(5, 1), dw(7, 0), dw(24, 0), dw(26, 0)};
const Journal kLeftBack = {dw(5, 0), dw(7, 0), dw(24, 0), dw(26, 1)};
const Journal kRightBack = {dw(5, 0), dw(7, 1), dw(24, 0), dw(26, 0)};

// Directions come before the duties, and pin 21 before pin 2. The journal is a copy, so the shared
// constants stay unchanged.
Journal then_duty(Journal directions, int duty) {
  directions.push_back(pwm(21, duty));
  directions.push_back(pwm(2, duty));
  return directions;
}

// Ties a motion to its direction journal and its ladder; the right back motion has a ladder of its
// own because value 50 already gives 200 there.
struct Motion {
  const char* name;
  bool (*op)(uint8_t);
  const Journal* directions;
  const SpeedBand* ladder;
};

const Motion kMotions[] = {
    {"flont", ship_mode_flont, &kForward, kSpeed},
    {"back", ship_mode_back, &kBack, kSpeed},
    {"left_flont", ship_mode_left_flont, &kLeftForward, kSpeed},
    {"right_flont", ship_mode_right_flont, &kRightForward, kSpeed},
    {"left_back", ship_mode_left_back, &kLeftBack, kSpeed},
    {"right_back", ship_mode_right_back, &kRightBack, kSpeedRightBack},
};

TEST_F(Ship, EachMotionWritesItsDirectionsThenTheBandDutyToBothPins) {
  for (const Motion& m : kMotions) {
    // Both ladders have 18 bands. The count is written out because the record holds a bare
    // pointer, so a band added to a table needs this bound raised too.
    for (int band = 0; band < 18; ++band) {
      const SpeedBand& b = m.ladder[band];
      for (int v : {b.lo, b.hi}) {
        SCOPED_TRACE(std::string(m.name) + " value " + std::to_string(v));
        EXPECT_EQ(journal_of_action([&] { m.op(v); }), then_duty(*m.directions, b.duty));
      }
    }
  }
}

TEST_F(Ship, AboveTheTopBandOnlyTheDirectionsAreWritten) {
  // Leaves 550 on both pins first, so the last two checks can tell a duty left alone from one set
  // to zero.
  ship_mode_flont(100);
  for (const Motion& m : kMotions) {
    for (int v : {201, 255}) {
      SCOPED_TRACE(std::string(m.name) + " value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { m.op(v); }), *m.directions);
    }
  }
  EXPECT_EQ(sim::pin(21).pwm, 550);
  EXPECT_EQ(sim::pin(2).pwm, 550);
}

// latched is count_mode before the command and latched_after its value afterwards.
struct LatchCase {
  const char* name;
  int latched;
  uint8_t mode;
  uint8_t value;
  Journal writes;
  int latched_after;
};
void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.name; }

class ShipCommand : public Ship, public ::testing::WithParamInterface<LatchCase> {};

TEST_P(ShipCommand, LatchesTurnsAndDrivesTheLatchedVariant) {
  const LatchCase& c = GetParam();
  count_mode = c.latched;
  auto record = command(c.mode, c.value);
  EXPECT_EQ(journal_of_action([&] { ship_speed_change(record.data()); }), c.writes);
  EXPECT_EQ(count_mode, c.latched_after);
}

// A turn mode writes no pin and latches even with value 0. In any other mode value 0 clears the
// latch, and does so before driving: forward with 0 after a left turn writes the straight
// directions. Modes that drive nothing, such as 7, clear it too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShipCommand,
    ::testing::Values(
        LatchCase{"forward", 0, 1, 100, then_duty(kForward, 550), 0},
        LatchCase{"back", 0, 2, 100, then_duty(kBack, 550), 0},
        LatchCase{"back_50_straight", 0, 2, 50, then_duty(kBack, 0), 0},
        LatchCase{"left_latches_silently", 0, 3, 80, {}, 3},
        LatchCase{"right_latches_silently", 3, 4, 80, {}, 4},
        LatchCase{"turn_with_0_latches_again", 3, 3, 0, {}, 3},
        LatchCase{"right_over_left_with_0", 3, 4, 0, {}, 4},
        LatchCase{"left_forward", 3, 1, 100, then_duty(kLeftForward, 550), 3},
        LatchCase{"left_back", 3, 2, 100, then_duty(kLeftBack, 550), 3},
        LatchCase{"right_forward", 4, 1, 100, then_duty(kRightForward, 550), 4},
        LatchCase{"right_back", 4, 2, 100, then_duty(kRightBack, 550), 4},
        LatchCase{"right_back_50", 4, 2, 50, then_duty(kRightBack, 200), 4},
        LatchCase{"forward_0_clears_left", 3, 1, 0, then_duty(kForward, 0), 0},
        LatchCase{"back_0_clears_right", 4, 2, 0, then_duty(kBack, 0), 0},
        LatchCase{"forward_201_directions_only", 0, 1, 201, kForward, 0},
        LatchCase{"left_forward_201_directions_only", 3, 1, 201, kLeftForward, 3},
        LatchCase{"other_mode_0_clears", 4, 7, 0, {}, 0},
        LatchCase{"other_mode_keeps", 4, 7, 100, {}, 4},
        LatchCase{"mode_0_keeps", 3, 0, 100, {}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ship, LatchHoldsAcrossCommandsUntilAValueZero) {
  auto send = [](uint8_t mode, uint8_t value) {
    auto record = command(mode, value);
    ship_speed_change(record.data());
  };
  // Left is latched once and then holds for both forward commands, so pin 5 stays low while 24 is
  // high and value 150 gives 800. The back command with 0 ends it, and the same forward command
  // then raises both pins.
  send(3, 80);
  send(1, 100);
  send(1, 150);
  EXPECT_EQ(sim::pin(5).level, 0);
  EXPECT_EQ(sim::pin(24).level, 1);
  EXPECT_EQ(sim::pin(21).pwm, 800);
  send(2, 0);
  EXPECT_EQ(count_mode, 0);
  send(1, 100);
  EXPECT_EQ(sim::pin(5).level, 1);
  EXPECT_EQ(sim::pin(24).level, 1);
}

TEST_F(Ship, StopCutsDutiesThenDirectionsAndKeepsTheLatch) {
  count_mode = 4;
  ship_mode_back(150);
  // Duties are cut before the direction pins change, so no direction switches under power. The
  // latch survives, and a later command would still turn.
  EXPECT_EQ(journal_of_action(ship_stop_pwm),
            (Journal{pwm(21, 0), pwm(2, 0), dw(5, 0), dw(7, 0), dw(24, 0), dw(26, 0)}));
  EXPECT_EQ(count_mode, 4);
}

}  // namespace
