/*
 * Checks the tracked drive of model 0202, where pin 21 carries the left channel and pin 2 the
 * right, both resting at 75. Four ladder functions turn a value into a duty for one channel and
 * are tested directly first. Commands then go through tank0202_change: modes 1 and 2 drive the
 * right channel and record its direction in modecount, and modes 3 and 4 drive the left channel by
 * a ladder chosen from that direction. The order of commands therefore matters to what a turn
 * writes.
 */
#include "actuation/gpio_pwm_tank0202.h"

#include "actuation_fixture.h"

namespace {

using Tank0202 = Actuation;

// The forward duty is common to both channels, but the backward ones differ, so they need a column
// each.
struct TankBand {
  int lo, hi, front, left_back, right_back;
};

// Forward rises from 75 to 94, while backward falls from 75 to 56 on the left and 55 on the right.
// Values up to 49 stay at 75, so a small value is a rest and not a slow drive.
const TankBand kBands[] = {
    {0, 49, 75, 75, 75},     {50, 55, 78, 72, 71},    {56, 60, 79, 71, 70},    {61, 65, 80, 70, 70},
    {66, 70, 81, 69, 70},    {71, 75, 82, 68, 69},    {76, 90, 83, 67, 68},    {91, 100, 84, 66, 68},
    {101, 110, 85, 65, 66},  {111, 120, 86, 64, 65},  {121, 130, 87, 63, 64},  {131, 140, 88, 62, 62},
    {141, 150, 89, 61, 60},  {151, 160, 90, 60, 59},  {161, 170, 91, 59, 58},  {171, 180, 92, 58, 57},
    {181, 190, 93, 57, 56},  {191, 200, 94, 56, 55},
};

void send(uint8_t mode, uint8_t value) {
  auto record = command(mode, value);
  tank0202_change(record.data());
}

// One ladder call makes exactly one write, to its own pin, so the other channel keeps whatever
// duty it had.
TEST_F(Tank0202, LaddersWriteEachBandAtBothEdgesToTheirChannel) {
  for (const TankBand& b : kBands) {
    for (int v : {b.lo, b.hi}) {
      SCOPED_TRACE("value " + std::to_string(v));
      EXPECT_EQ(journal_of_action([&] { mode_right_flont(v); }), (Journal{pwm(2, b.front)}));
      EXPECT_EQ(journal_of_action([&] { mode_lift_flont(v); }), (Journal{pwm(21, b.front)}));
      EXPECT_EQ(journal_of_action([&] { mode_right_back(v); }), (Journal{pwm(2, b.right_back)}));
      EXPECT_EQ(journal_of_action([&] { mode_lift_back(v); }), (Journal{pwm(21, b.left_back)}));
    }
  }
}

// From 201 on the old duty stays in force: the value is ignored, neither cut to 200 nor taken as a
// stop.
TEST_F(Tank0202, AboveTheTopBandNothingIsWritten) {
  for (int v : {201, 255}) {
    SCOPED_TRACE("value " + std::to_string(v));
    EXPECT_TRUE(journal_of_action([&] { mode_right_flont(v); }).empty());
    EXPECT_TRUE(journal_of_action([&] { mode_lift_flont(v); }).empty());
    EXPECT_TRUE(journal_of_action([&] { mode_right_back(v); }).empty());
    EXPECT_TRUE(journal_of_action([&] { mode_lift_back(v); }).empty());
    EXPECT_TRUE(journal_of_action([&] { send(1, v); }).empty());
  }
}

TEST_F(Tank0202, ModesOneAndTwoDriveTheRightChannel) {
  for (const TankBand& b : kBands) {
    SCOPED_TRACE("value " + std::to_string(b.hi));
    EXPECT_EQ(journal_of_action([&] { send(1, b.hi); }), (Journal{pwm(2, b.front)}));
    EXPECT_EQ(journal_of_action([&] { send(2, b.hi); }), (Journal{pwm(2, b.right_back)}));
  }
}

// before and after are modecount around one command: 1 once the right channel was sent back, 0 for
// forward or after a stop.
struct DirectionCase {
  const char* name;
  int before;
  uint8_t mode;
  uint8_t value;
  int after;
};
void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class TankDirection : public Tank0202, public ::testing::WithParamInterface<DirectionCase> {};

// The direction is recorded even when nothing is written: back with 201 is above the ladder and
// still sets 1. Value 0 in mode 1 or 2 resets it to 0, while turns and unknown modes leave it.
TEST_P(TankDirection, RemembersTheRightChannelsLastDirection) {
  const DirectionCase& c = GetParam();
  modecount = c.before;
  send(c.mode, c.value);
  EXPECT_EQ(modecount, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TankDirection,
    ::testing::Values(DirectionCase{"forward", 1, 1, 100, 0}, DirectionCase{"back", 0, 2, 60, 1},
                      DirectionCase{"back_above_top_band", 0, 2, 201, 1},
                      DirectionCase{"back_zero", 1, 2, 0, 0}, DirectionCase{"forward_zero", 1, 1, 0, 0},
                      DirectionCase{"turn_keeps", 1, 3, 25, 1}, DirectionCase{"other_turn_keeps", 1, 4, 25, 1},
                      DirectionCase{"mode_0_keeps", 1, 0, 100, 1}, DirectionCase{"mode_5_keeps", 1, 5, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// direction is the modecount in force when the turn arrives.
struct TurnCase {
  const char* name;
  int direction;
  uint8_t mode;
  uint8_t value;
  Journal writes;
};
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class TankTurn : public Tank0202, public ::testing::WithParamInterface<TurnCase> {};

// Turn value 25 becomes 50, in band 50 to 55. After forward, mode 3 takes the left backward duty
// 72 and mode 4 the forward duty 78; after back the two swap. Value 176 becomes 201 and writes
// nothing, while 231 wraps to 0 and writes the rest duty 75.
TEST_P(TankTurn, DrivesTheLeftChannelWithTheShiftedValueMirroredWhenBack) {
  const TurnCase& c = GetParam();
  modecount = c.direction;
  EXPECT_EQ(journal_of_action([&] { send(c.mode, c.value); }), c.writes);
}

// The turn value is value + 25 as an 8-bit sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, TankTurn,
    ::testing::Values(TurnCase{"left_after_forward", 0, 3, 25, {pwm(21, 72)}},
                      TurnCase{"right_after_forward", 0, 4, 25, {pwm(21, 78)}},
                      TurnCase{"left_after_back", 1, 3, 25, {pwm(21, 78)}},
                      TurnCase{"right_after_back", 1, 4, 25, {pwm(21, 72)}},
                      TurnCase{"sum_49_middle", 0, 4, 24, {pwm(21, 75)}},
                      TurnCase{"sum_200_top_band", 0, 3, 175, {pwm(21, 56)}},
                      TurnCase{"sum_200_top_band_front", 0, 4, 175, {pwm(21, 94)}},
                      TurnCase{"sum_201_nothing", 0, 3, 176, {}},
                      TurnCase{"sum_255_nothing", 1, 4, 230, {}},
                      TurnCase{"wraps_to_0", 0, 3, 231, {pwm(21, 75)}},
                      TurnCase{"wraps_to_24", 1, 3, 255, {pwm(21, 75)}},
                      TurnCase{"value_0_is_25", 0, 4, 0, {pwm(21, 75)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same turn is sent twice with a stop between. Back with 60 sets the direction, so the turn is
// mirrored to 78; back with 0 clears it and the turn gives 72.
TEST_F(Tank0202, TurnsFollowTheDirectionGivenByCommands) {
  send(2, 60);
  EXPECT_EQ(journal_of_action([] { send(3, 25); }), (Journal{pwm(21, 78)}));
  send(2, 0);
  EXPECT_EQ(journal_of_action([] { send(3, 25); }), (Journal{pwm(21, 72)}));
}

TEST_F(Tank0202, OtherModesChangeNoPin) {
  for (uint8_t mode : {0, 5, 255}) {
    EXPECT_TRUE(journal_of_action([&] { send(mode, 100); }).empty()) << int(mode);
  }
}

TEST_F(Tank0202, MiddleWritesLeftThenRightAndKeepsTheDirection) {
  send(2, 100);
  // Starts at -1 so that the 0 checked below must come from the call.
  int result = -1;
  EXPECT_EQ(journal_of_action([&] { result = tank0202_middle(); }), (Journal{pwm(21, 75), pwm(2, 75)}));
  EXPECT_EQ(result, 0);
  // Still 1 from the back command above: centring the channels does not reset the direction, so a
  // turn sent next would still be mirrored.
  EXPECT_EQ(modecount, 1);
}

}  // namespace
