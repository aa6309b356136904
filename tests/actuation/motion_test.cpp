// Motion's state machine: the states each event leads to, the order of its judgements, and the
// reports of the sensors, the stop input and the watchdog.
#include <cstring>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "actuation_fixture.h"
#include "board/sim.h"
#include "settings/settings.h"

namespace {

class MotionMachine : public Actuation {
 protected:
  void SetUp() override {
    Actuation::SetUp();
    g_settings = Settings{};
    g_settings.base_dir = dir.path() + "/";
    g_settings.driver_hold_ms = 2000;
    actuation_start(*model_row_for("0101"));
  }
  static MotionCommand drive(const std::string& driver, uint8_t value = 50) {
    MotionCommand c;
    c.record[0] = 3;
    c.record[1] = 1;
    c.record[2] = value;
    c.driver = driver;
    return c;
  }
  static BatteryReport battery(BatteryReport::Level level, bool recovered = true, double limit = 0.5) {
    return BatteryReport{level, recovered, limit};
  }
  support::TempDir dir;
};

// A walk through the table: every event from the state the one before left.
TEST_F(MotionMachine, EachEventLeadsToTheStateOfTheTable) {
  using S = MotionState;
  struct Step {
    const char* event;
    void (*run)();
    S want;
  } steps[] = {
      {"start", [] {}, S::kAtRest},
      {"command", [] { motion_command(drive(""), 0); }, S::kDriving},
      {"4 ticks", [] { for (int i = 0; i < 4; ++i) motion_tick(); }, S::kDriving},
      {"5th tick", [] { motion_tick(); }, S::kAtRest},
      {"command", [] { motion_command(drive(""), 0); }, S::kDriving},
      {"battery low", [] { motion_battery(battery(BatteryReport::Level::kLow)); }, S::kDriving},
      {"latch", [] { actuation_latch(LatchCause::kMessage, "stop"); }, S::kLatched},
      {"command", [] { motion_command(drive(""), 0); }, S::kLatched},
      {"ticks", [] { for (int i = 0; i < 8; ++i) motion_tick(); }, S::kLatched},
      {"stop input", [] { motion_input(true); }, S::kLatched},
      {"re-arm", [] { actuation_rearm(actuation_latch_info().id); }, S::kLatched},  // the input holds it back
      {"input released", [] { motion_input(false); }, S::kLatched},
      {"re-arm", [] { actuation_rearm(actuation_latch_info().id); }, S::kAtRest},
      {"re-arm again", [] { actuation_rearm(actuation_latch_info().id); }, S::kAtRest},
      {"battery critical", [] { motion_battery(battery(BatteryReport::Level::kCritical, false)); }, S::kLatched},
      {"halt", [] { actuation_halt(); }, S::kHalted},
      {"command", [] { motion_command(drive(""), 0); }, S::kHalted},
      {"re-arm", [] { actuation_rearm(actuation_latch_info().id); }, S::kHalted},
      {"tick", [] { motion_tick(); }, S::kHalted},
  };
  for (const Step& s : steps) {
    s.run();
    EXPECT_EQ(motion_state(), s.want) << s.event << ": " << motion_state_name(motion_state());
  }
}

TEST_F(MotionMachine, TheLatchIsJudgedBeforeTheHoldAndARefusedCommandTakesNoHold) {
  ASSERT_EQ(motion_command(drive("alice"), 100).motion, Motion::kApplied);
  EXPECT_EQ(motion_holder(100), "alice");
  actuation_latch(LatchCause::kMessage, "stop");
  // Latched: bob hears of the latch, not of alice's hold, and takes no hold.
  EXPECT_EQ(motion_command(drive("bob"), 200).motion, Motion::kLatched);
  EXPECT_EQ(motion_holder(200), "alice");
}

// The hold outlasts the latch: the holder keeps it with any message, and only it may re-arm,
// or anyone once nobody holds the unit.
TEST_F(MotionMachine, TheHolderKeepsTheUnitThroughALatchAndAloneReArmsIt) {
  ASSERT_EQ(motion_command(drive("alice"), 100).motion, Motion::kApplied);
  actuation_latch(LatchCause::kMessage, "stop");
  EXPECT_EQ(motion_command(drive("alice"), 2000).motion, Motion::kLatched);  // renews her hold
  motion_renew_hold("alice", 3500);                                          // a request of hers
  EXPECT_EQ(motion_holder(5000), "alice");
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id, "bob", 5000), Rearm::kHeldByOther);
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id, "", 5000), Rearm::kHeldByOther);
  EXPECT_EQ(actuation_latched(), LatchCause::kMessage);
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id, "alice", 5000), Rearm::kRearmed);
  // Gone away: 2 s after her last message anyone may re-arm.
  actuation_latch(LatchCause::kMessage, "stop again");
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id, "bob", 5400), Rearm::kHeldByOther);
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id, "bob", 5500), Rearm::kRearmed);
  MotionCommand bob = drive("bob");
  bob.generation = actuation_arm_generation();
  EXPECT_EQ(motion_command(bob, 5600).motion, Motion::kApplied);
  EXPECT_EQ(motion_holder(5600), "bob");
}

TEST_F(MotionMachine, OnlyACommandThatMovesTakesTheHold) {
  // Judged at arrival: nothing taken, nothing moved.
  sim::journal_enable(true);
  sim::journal_clear();
  MotionAnswer seen = motion_admits(drive("alice"), 100);
  EXPECT_EQ(seen.motion, Motion::kApplied);
  EXPECT_EQ(motion_holder(100), "");
  EXPECT_TRUE(sim::journal().empty());
  // A model without a drive: the watchdog counter is reset, but nobody holds the unit.
  actuation_reset();
  actuation_start(*model_row_for("0201"));
  gPwmCount = 9;
  EXPECT_EQ(motion_command(drive("alice"), 200).motion, Motion::kNoDrive);
  EXPECT_EQ(gPwmCount.load(), 0);
  EXPECT_EQ(motion_holder(200), "");
  // Another's hold refuses both judgements with the reason.
  MotionCommand pin;
  pin.kind = MotionCommand::Kind::kPin;
  pin.record[1] = 23;
  pin.record[2] = 1;
  pin.driver = "alice";
  ASSERT_EQ(motion_command(pin, 300).motion, Motion::kApplied);
  for (bool take : {false, true}) {
    MotionAnswer a = take ? motion_command(drive("bob"), 400) : motion_admits(drive("bob"), 400);
    EXPECT_EQ(a.motion, Motion::kHeld);
    EXPECT_EQ(a.why, "the unit is held by driver alice");
  }
}

// The sensors report; motion latches and limits.
TEST_F(MotionMachine, TheBatteryLimitsLatchesOnceAndHoldsARearmUntilRecovered) {
  const uint8_t full[4] = {3, 1, 200, 0};
  motion_battery(battery(BatteryReport::Level::kLow, true, 0.5));
  EXPECT_DOUBLE_EQ(actuation_limit_now(), 0.5);
  ASSERT_EQ(actuation_drive(full), Motion::kApplied);
  EXPECT_EQ(sim::pin(21).pwm, 65);  // half of the way from 75 to 55
  motion_battery(battery(BatteryReport::Level::kCritical, false));
  EXPECT_EQ(actuation_latched(), LatchCause::kBattery);
  EXPECT_EQ(sim::pin(21).pwm, 75);
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
  // Still critical, then back above critical but not yet recovered: the re-arm waits.
  motion_battery(battery(BatteryReport::Level::kCritical, false));
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id), Rearm::kBatteryCritical);
  motion_battery(battery(BatteryReport::Level::kLow, false));
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id), Rearm::kBatteryCritical);
  motion_battery(battery(BatteryReport::Level::kOk, true));
  EXPECT_DOUBLE_EQ(actuation_limit_now(), 1.0);
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id), Rearm::kRearmed);
}

TEST_F(MotionMachine, TheStopInputLatchesOnItsEdgeAndAHaltedUnitStillSavesALatch) {
  const uint8_t forward[4] = {3, 1, 50, 0};
  ASSERT_EQ(actuation_drive(forward), Motion::kApplied);
  motion_input(true);
  EXPECT_EQ(actuation_latched(), LatchCause::kInput);
  EXPECT_EQ(sim::pin(21).pwm, 75);
  motion_input(false);
  ASSERT_EQ(actuation_rearm(actuation_latch_info().id), Rearm::kRearmed);
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  ASSERT_TRUE(actuation_halt());
  sim::journal_enable(true);
  sim::journal_clear();
  motion_input(true);
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(actuation_latched(), LatchCause::kInput);
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
}

}  // namespace

namespace {

// What each model answers: a value in a rest band still writes rest; a value above a band's top,
// a mode the model has not and the head at its end write nothing; a pin that is no output of the
// model is not switched. Nothing that wrote nothing takes the hold.
TEST_F(MotionMachine, ACommandThatWritesNothingSaysSoAndTakesNoHold) {
  struct Case {
    const char* code;
    bool pin;
    uint8_t mode_or_pin, value;
    int repeat;  // sent this many times first (the head walks to its end)
    Motion want;
  } cases[] = {
      {"0101", false, 1, 30, 0, Motion::kApplied},   // rest band
      {"0101", false, 1, 201, 0, Motion::kNoWrite},  // above the throttle's top
      {"0101", false, 3, 121, 0, Motion::kNoWrite},  // above the steering's top
      {"0101", false, 7, 100, 0, Motion::kNoWrite},  // no such mode
      {"0101", true, 3, 1, 0, Motion::kNotOutput},
      {"0101", true, 21, 1, 0, Motion::kNotOutput},  // driven by hardware PWM, not switched
      {"0101", true, 23, 1, 0, Motion::kApplied},
      {"0102", false, 2, 201, 0, Motion::kNoWrite},
      {"0102", false, 1, 0, 0, Motion::kApplied},  // the stop
      {"0202", false, 3, 200, 0, Motion::kNoWrite},  // 200 + 25 is above the top
      {"0202", true, 27, 1, 0, Motion::kApplied},    // its software-PWM output
      {"0301", false, 3, 100, 0, Motion::kApplied},  // latches the turn
      {"0301", false, 1, 250, 0, Motion::kNoWrite},
      {"0401", false, 1, 1, 0, Motion::kApplied},
      {"0401", false, 1, 0, 0, Motion::kNoWrite},    // value 0 moves nothing
      {"0401", false, 1, 1, 10, Motion::kNoWrite},   // at its upper end after ten steps
      {"0401", false, 9, 1, 0, Motion::kNoWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.pin ? " pin " : " mode ") + std::to_string(c.mode_or_pin) + " value " +
                 std::to_string(c.value));
    actuation_reset();
    actuation_start(*model_row_for(c.code));
    MotionCommand cmd = drive("alice", c.value);
    cmd.kind = c.pin ? MotionCommand::Kind::kPin : MotionCommand::Kind::kDrive;
    cmd.record[0] = c.pin ? 0 : 3;
    cmd.record[1] = c.mode_or_pin;
    for (int i = 0; i < c.repeat; ++i) motion_command(cmd, 0);
    driver_hold_reset();
    gPwmCount = 9;
    EXPECT_EQ(motion_command(cmd, 100).motion, c.want);
    EXPECT_EQ(gPwmCount.load(), 0);  // every one counts for the watchdog
    EXPECT_EQ(motion_holder(100), c.want == Motion::kApplied ? "alice" : "");
  }
}

}  // namespace
