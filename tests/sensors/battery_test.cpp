// The battery failsafe's levels, hold time and hysteresis, judged on explicit clock readings.
#include <gtest/gtest.h>

#include "sensors/battery.h"
#include "sensors/estop_input.h"

namespace {

class Failsafe : public ::testing::Test {
 protected:
  void SetUp() override {
    battery_configure(BatteryLevels{11.0, 10.0, 0.3, 2000});
  }
};

TEST_F(Failsafe, ALevelCountsOnlyAfterTheHoldTime) {
  struct Step {
    int64_t at_ms;
    bool valid;
    double volts;
    BatteryState want;
  } steps[] = {
      {0, true, 12.0, BatteryState::kOk},
      {1000, true, 10.8, BatteryState::kOk},      // below low, not long enough
      {2000, true, 12.0, BatteryState::kOk},      // a spike's dip: the timer starts over
      {3000, true, 10.8, BatteryState::kOk},
      {4000, true, 10.7, BatteryState::kOk},
      {5000, true, 10.9, BatteryState::kLow},     // 2 s below 11.0
      {6000, true, 11.2, BatteryState::kLow},     // above low, not above low + hysteresis
      {7000, true, 11.3, BatteryState::kOk},      // 11.0 + 0.3: back
      {8000, true, 9.5, BatteryState::kOk},
      {9000, false, 0, BatteryState::kOk},        // a failed read is no voltage, and no break of the hold
      {10000, true, 9.5, BatteryState::kCritical},  // 2 s below 10.0 since 8000
      {11000, true, 9.5, BatteryState::kCritical},
      {12000, true, 9.5, BatteryState::kCritical},
      {13000, false, 0, BatteryState::kCritical},   // the level reached stays
      {15500, false, 0, BatteryState::kUnknown},    // silent for longer than the hold
      {14000, true, 10.2, BatteryState::kCritical},
      {15000, true, 10.3, BatteryState::kCritical},  // 10.0 + 0.3 is not above it
      {16000, true, 10.4, BatteryState::kLow},       // above critical + hysteresis, still low
      {17000, true, 12.0, BatteryState::kOk},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(battery_judge(s.at_ms, s.valid, s.volts), s.want);
  }
}

// A monitor that fails now and then cannot keep a level from counting: only the reads that
// succeed are judged, and a failed one neither starts nor resets the hold.
TEST_F(Failsafe, AFlakyMonitorCannotHoldALevelBack) {
  struct Step {
    int64_t at_ms;
    bool valid;
    BatteryState want;
  } steps[] = {{0, true, BatteryState::kOk},    {500, false, BatteryState::kOk}, {1000, false, BatteryState::kOk},
               {1500, true, BatteryState::kOk},  {2000, false, BatteryState::kOk},
               {2500, true, BatteryState::kCritical}};  // below 10.0 since 0: 2 s and more
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(battery_judge(s.at_ms, s.valid, 9.0), s.want);
  }
}

TEST_F(Failsafe, AMonitorSilentForTheHoldTimeIsUnknown) {
  EXPECT_EQ(battery_judge(0, false, 0), BatteryState::kUnknown);  // no reading yet
  EXPECT_EQ(battery_judge(1000, true, 12.0), BatteryState::kOk);
  EXPECT_EQ(battery_judge(3000, false, 0), BatteryState::kOk);       // 2 s: not longer than the hold
  EXPECT_EQ(battery_judge(3001, false, 0), BatteryState::kUnknown);
  EXPECT_EQ(battery_state(), BatteryState::kUnknown);
  EXPECT_EQ(battery_judge(4000, true, 12.0), BatteryState::kOk);
}

TEST_F(Failsafe, OffUnlessALevelIsSet) {
  battery_configure(BatteryLevels{0, 0, 0.3, 2000});
  EXPECT_FALSE(battery_enabled());
  for (int64_t t = 0; t < 10000; t += 1000) EXPECT_EQ(battery_judge(t, true, 1.0), BatteryState::kOff);
  battery_configure(BatteryLevels{0, 10.0, 0.3, 0});
  EXPECT_TRUE(battery_enabled());
  EXPECT_EQ(battery_judge(0, true, 10.5), BatteryState::kOk);  // no low level: nothing limits
  EXPECT_EQ(battery_judge(1000, true, 9.0), BatteryState::kCritical);
}

TEST(StopInput, ALevelCountsOnceItHeldForTheDebounceTime) {
  estop_input_configure(3, true, 10);
  struct Step {
    int64_t at_ms;
    bool active;
    bool want;
  } steps[] = {{0, false, false}, {5, true, false},  {9, true, false},  {12, false, false},  // a bounce
               {20, true, false}, {30, true, true},  {35, false, true}, {44, false, true},
               {45, false, false}, {50, true, false}};
  for (const Step& s : steps) EXPECT_EQ(estop_input_feed(s.at_ms, s.active), s.want) << s.at_ms;
}

}  // namespace
