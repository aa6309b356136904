// The one door to the outputs: the model table, the entry points and the halt for exit.
#include <atomic>
#include <cstring>
#include <thread>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "actuation/gpio_common.h"
#include "actuation_fixture.h"
#include "settings/settings.h"

namespace {

// Index 1 is the first row, and a lookup by code and one by index must return the same pointer, so
// there is a single table behind both. The 0201 row is the one here with a null drive; its model
// still starts and can be looked up by number.
TEST_F(Actuation, EachCodeHasOneRowThatSetsUpItsModel) {
  struct Case {
    const char* code;
    int index;
    int model;
    bool drives;
  } cases[] = {{"0101", 1, 101, true}, {"0102", 2, 102, true}, {"0201", 3, 201, false},
               {"0202", 4, 202, true}, {"0301", 5, 301, true}, {"0401", 6, 401, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Needed in each round: without it active_model() would still report the model of the round
    // before, not the 0 expected until a start.
    actuation_reset();
    const ModelRow* row = model_row_for(c.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(model_row_at(c.index), row);
    EXPECT_EQ(row->model_number, c.model);
    EXPECT_EQ(row->drive != nullptr, c.drives);
    EXPECT_EQ(active_model(), 0);
    actuation_start(*row);
    EXPECT_EQ(active_model(), c.model);
    EXPECT_EQ(model_exit(c.model), row->exit);
  }
  // A code matches as a whole: "01010" is one digit longer than a known code and "010" one
  // shorter, and both find nothing.
  for (const char* code : {"", "0100", "0501", "01010", "010", "abcd"}) EXPECT_EQ(model_row_for(code), nullptr) << code;
  EXPECT_EQ(model_row_for(nullptr), nullptr);
  // Valid indexes run from 1 to 6, so 0 and 7 are the nearest misses on either side.
  for (int index : {-1, 0, 7, 100}) EXPECT_EQ(model_row_at(index), nullptr) << index;
}

TEST_F(Actuation, DriveAndPinCommandsResetTheWatchdogCounter) {
  actuation_start(*model_row_for("0201"));
  const uint8_t record[4] = {3, 1, 50, 0};
  // A non-zero start makes the 0 read afterwards proof that the call itself reset the counter.
  gPwmCount = 9;
  EXPECT_EQ(actuation_drive(record), Motion::kNoDrive);  // the tank 0201 has no drive, but a command came
  EXPECT_EQ(gPwmCount.load(), 0);
  gPwmCount = 9;
  EXPECT_EQ(actuation_pin(23, 1), Motion::kApplied);
  EXPECT_EQ(gPwmCount.load(), 0);
  EXPECT_EQ(sim::pin(23).level, 1);
}

TEST_F(Actuation, AfterTheHaltNoEntryPointTouchesAPin) {
  actuation_start(*model_row_for("0101"));
  const uint8_t forward[4] = {3, 1, 50, 0};
  ASSERT_EQ(actuation_drive(forward), Motion::kApplied);
  // Forward at value 50 gives duty 71, away from the rest duty 75, so the halt has something to
  // bring back.
  ASSERT_EQ(sim::pin(21).pwm, 71);
  pin_value(23, 1);

  sim::journal_clear();
  EXPECT_TRUE(actuation_halt());
  // The journal is filtered to pwmWrite, which pins down the order: throttle on 21 first, then
  // steering on 2. The digital pin raised above is checked through its level instead.
  EXPECT_EQ(sim::journal_of({"pwmWrite"}), (Journal{pwm(21, 75), pwm(2, 75)}));
  EXPECT_EQ(sim::pin(23).level, 0);
  EXPECT_TRUE(actuation_halted());

  sim::journal_clear();
  // Starts the counter above 5, the count at which the alarm test below sees the alarm write.
  gPwmCount = 9;
  EXPECT_EQ(actuation_drive(forward), Motion::kHalted);
  EXPECT_EQ(actuation_pin(23, 1), Motion::kHalted);
  EXPECT_FALSE(motion_tick());
  EXPECT_FALSE(actuation_alarm(AlarmLevel::kBatteryChange));
  EXPECT_FALSE(actuation_halt());  // once only
  // A start after the halt is ignored: the journal stays empty, so no pin is set up, and the
  // active model stays 101 instead of becoming 202.
  actuation_start(*model_row_for("0202"));
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(active_model(), 101);
}

// Drive commands from another thread right up to the halt: once it returns, nothing moves.
TEST_F(Actuation, AHaltBetweenDriveCommandsLeavesTheRestInPlace) {
  // The outcome depends on how the two threads interleave, so one pass proves little; fifty trials
  // give the halt many different moments to land in.
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    actuation_reset();
    actuation_start(*model_row_for("0101"));
    std::atomic<bool> go{true};
    std::atomic<long> attempts{0};
    // Sends the same forward command without pause and counts the attempts, which lets the main
    // thread wait for real progress instead of for a length of time.
    std::thread driver([&] {
      const uint8_t forward[4] = {3, 1, 50, 0};
      while (go) {
        actuation_drive(forward);
        attempts.fetch_add(1);
      }
    });
    while (attempts.load() < 100) std::this_thread::yield();
    actuation_halt();
    // The checks made while the thread runs are non-fatal on purpose: a fatal one would leave the
    // test and destroy a joinable std::thread, which terminates the program.
    EXPECT_EQ(sim::pin(21).pwm, 75);
    // Counted after the halt has returned. Waiting for 100 more attempts makes sure that the last
    // check covers commands really sent after the halt.
    long seen = attempts.load();
    while (attempts.load() < seen + 100) std::this_thread::yield();  // it kept trying
    // Must come before the join, since the thread's loop ends only when this flag is false.
    go = false;
    driver.join();
    EXPECT_EQ(sim::pin(21).pwm, 75);
  }
}

TEST_F(Actuation, TheAlarmWritesOnlyWhileIdle) {
  actuation_start(*model_row_for("0101"));
  sim::journal_clear();
  // Four is the last count that still means busy and five the first that means idle, so the pair
  // fixes the threshold from both sides.
  gPwmCount = 4;
  EXPECT_FALSE(actuation_alarm(AlarmLevel::kWarning));
  EXPECT_TRUE(sim::journal().empty());
  gPwmCount = 5;
  EXPECT_TRUE(actuation_alarm(AlarmLevel::kWarning));
  EXPECT_EQ(sim::pin(16).level, 1);
  EXPECT_TRUE(actuation_alarm(AlarmLevel::kNone));
}

}  // namespace

namespace {

// Runs model 101 with its settings pointing at a temporary directory, so the latch file of one
// test can't latch another. GoogleTest builds a new fixture object for each test, and the
// directory member exists before SetUp asks for its path.
class Latch : public Actuation {
 protected:
  void SetUp() override {
    Actuation::SetUp();
    // The settings are global, so a base_dir changed by an earlier test has to be dropped first.
    g_settings = Settings{};
    g_settings.base_dir = dir.path() + "/";
    actuation_start(*model_row_for("0101"));
  }
  std::string latch_file() { return dir.file("estop.latch"); }
  support::TempDir dir;
  // Mode 1, value 50: on model 101 this writes duty 71 to pin 21, which is easy to tell from the
  // rest duty 75.
  const uint8_t forward[4] = {3, 1, 50, 0};
};

TEST_F(Latch, RestsAtOnceRefusesEveryCommandAndIsOnDisk) {
  ASSERT_EQ(actuation_drive(forward), Motion::kApplied);
  // Drops the drive's own write, so the two rest writes below can only come from the latch.
  sim::journal_clear();
  // Returns true for a latch that is new and false when one is already in force, as the second
  // call further down shows.
  EXPECT_TRUE(actuation_latch(LatchCause::kMessage, "operator pressed stop", "console-1"));
  EXPECT_EQ(sim::journal_of({"pwmWrite"}), (Journal{pwm(21, 75), pwm(2, 75)}));
  LatchInfo info = actuation_latch_info();
  EXPECT_EQ(support::read_file(latch_file()), "{\"cause\":\"message\",\"reason\":\"operator pressed stop\",\"latch\":" +
                                                  std::to_string(info.id) + ",\"driver\":\"console-1\"}\n");
  EXPECT_EQ(actuation_latched(), LatchCause::kMessage);
  sim::journal_clear();
  EXPECT_EQ(actuation_drive(forward), Motion::kLatched);
  EXPECT_EQ(actuation_pin(23, 1), Motion::kLatched);
  EXPECT_TRUE(sim::journal_of({"pwmWrite", "digitalWrite"}).size() == 0);
  // A second latch rests again but keeps the first cause.
  EXPECT_FALSE(actuation_latch(LatchCause::kBattery, "battery critical"));
  EXPECT_EQ(actuation_latched(), LatchCause::kMessage);
}

// An emergency stop while the program ends: nothing moves, and the next start is latched.
TEST_F(Latch, AfterTheHaltALatchTouchesNoPinButIsOnDisk) {
  ASSERT_TRUE(actuation_halt());
  sim::journal_clear();
  EXPECT_TRUE(actuation_latch(LatchCause::kMessage, "operator pressed stop"));
  EXPECT_TRUE(sim::journal().empty());
  // No driver was named this time, and the file then has no "driver" key at all rather than an
  // empty one.
  EXPECT_EQ(support::read_file(latch_file()), "{\"cause\":\"message\",\"reason\":\"operator pressed stop\",\"latch\":" +
                                                  std::to_string(actuation_latch_info().id) + "}\n");
  EXPECT_EQ(actuation_latched(), LatchCause::kMessage);
}

TEST_F(Latch, ARearmIsRefusedWhileAConditionHoldsAndMovesNothing) {
  // Taken before the latch, so that after the re-arm a command carrying it counts as an old one.
  uint32_t before = actuation_arm_generation();
  EXPECT_EQ(actuation_rearm(actuation_latch_info().id), Rearm::kNotLatched);
  actuation_latch(LatchCause::kInput, "stop input");
  // The steps run in order against one latch. With both conditions active the input is the one
  // reported, and only the last step, with neither, clears the latch.
  struct Step {
    bool input, battery;
    Rearm want;
  } steps[] = {{true, false, Rearm::kInputActive},
               {false, true, Rearm::kBatteryCritical},
               {true, true, Rearm::kInputActive},
               {false, false, Rearm::kRearmed}};
  for (const Step& s : steps) {
    motion_input(s.input);
    // The limit stays at 1.0 in each step, so the drive after the re-arm reaches its full duty of
    // 71.
    motion_battery(BatteryReport{s.battery ? BatteryReport::Level::kCritical : BatteryReport::Level::kOk, !s.battery, 1.0});
    sim::journal_clear();
    EXPECT_EQ(actuation_rearm(actuation_latch_info().id), s.want);
    EXPECT_TRUE(sim::journal().empty());
    // The file outlives each refused attempt and goes away with the successful one; otherwise a
    // restart would come up latched again.
    EXPECT_EQ(support::exists(latch_file()), s.want != Rearm::kRearmed);
  }
  EXPECT_EQ(actuation_latched(), LatchCause::kNone);
  // Commands from before the re-arm stay refused; a command after it drives.
  EXPECT_EQ(actuation_drive(forward, before), Motion::kBeforeRearm);
  // Still the rest duty: the refused command moved nothing.
  EXPECT_EQ(sim::pin(21).pwm, 75);
  EXPECT_EQ(actuation_drive(forward, actuation_arm_generation()), Motion::kApplied);
  EXPECT_EQ(sim::pin(21).pwm, 71);
}

TEST_F(Latch, AStartWithTheLatchFileComesUpLatched) {
  struct Case {
    const char* content;
    LatchCause want;
  } cases[] = {{"{\"cause\":\"battery\",\"reason\":\"battery critical\"}\n", LatchCause::kBattery},
               {"{\"cause\":\"input\"}\n", LatchCause::kInput},
               {"", LatchCause::kMessage},  // damaged: still a latch
               {"\x01\x02garbage", LatchCause::kMessage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Clears the latch held in memory, so a latched state below can only have come from the file.
    actuation_reset();
    actuation_start(*model_row_for("0101"));
    EXPECT_FALSE(actuation_restore_latch());  // no file yet
    support::write_file(latch_file(), c.content);
    EXPECT_TRUE(actuation_restore_latch());
    EXPECT_EQ(actuation_latched(), c.want);
    EXPECT_EQ(actuation_drive(forward), Motion::kLatched);
    // Without this the next round's check that there is no file yet would fail.
    remove(latch_file().c_str());
  }
}

// A re-arm clears only the latch it names: one meant for an earlier latch, or naming none, is
// refused, and each latch has a new identity.
TEST_F(Latch, ARearmMustNameTheLatchInForce) {
  actuation_latch(LatchCause::kMessage, "first");
  uint32_t first = actuation_latch_info().id;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(actuation_rearm(first), Rearm::kRearmed);
  actuation_latch(LatchCause::kMessage, "second");
  uint32_t second = actuation_latch_info().id;
  EXPECT_EQ(second, first + 1);
  // One identity from the past, one that names nothing and one not given out yet; each leaves both
  // the latch and its file in place.
  for (uint32_t named : {first, 0u, second + 1}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(actuation_rearm(named), Rearm::kOtherLatch);
    EXPECT_EQ(actuation_latched(), LatchCause::kMessage);
    EXPECT_TRUE(support::exists(latch_file()));
  }
  // A stop while latched names a new latch, the first cause standing: a re-arm meant for the
  // latch before it is refused.
  EXPECT_FALSE(actuation_latch(LatchCause::kInput, "stop input"));
  uint32_t third = actuation_latch_info().id;
  EXPECT_EQ(third, second + 1);
  EXPECT_EQ(actuation_latch_info().why, "second");
  // The file is rewritten with the new identity, so a restart would also refuse a re-arm meant for
  // the second latch.
  EXPECT_NE(support::read_file(latch_file()).find("\"latch\":" + std::to_string(third)), std::string::npos);
  EXPECT_EQ(actuation_rearm(second), Rearm::kOtherLatch);
  EXPECT_EQ(actuation_rearm(third), Rearm::kRearmed);
}

// The identity, the reason and who latched it come back from the file; a file of an earlier
// version gets an identity and has it written back.
TEST_F(Latch, ItsIdentityAndWhoLatchedItSurviveARestart) {
  actuation_latch(LatchCause::kMessage, "operator pressed stop", "console-1");
  LatchInfo before = actuation_latch_info();
  // Stands in for a restart: memory is cleared while the file stays, because nothing has re-armed.
  actuation_reset();
  actuation_start(*model_row_for("0101"));
  ASSERT_TRUE(actuation_restore_latch());
  LatchInfo after = actuation_latch_info();
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.why, "operator pressed stop");
  EXPECT_EQ(after.driver, "console-1");
  EXPECT_EQ(actuation_rearm(before.id), Rearm::kRearmed);

  support::write_file(latch_file(), "{\"cause\":\"input\"}\n");
  actuation_reset();
  actuation_start(*model_row_for("0101"));
  ASSERT_TRUE(actuation_restore_latch());
  uint32_t given = actuation_latch_info().id;
  EXPECT_NE(given, 0u);
  EXPECT_NE(support::read_file(latch_file()).find("\"latch\":" + std::to_string(given)), std::string::npos);
}

TEST_F(Latch, ALatchThatCannotBeSavedStillHolds) {
  // The directory doesn't exist, so the file can't be written. The latch is still reported as new
  // and still refuses commands, so holding doesn't depend on the disk.
  g_settings.base_dir = dir.path() + "/no/such/dir/";
  EXPECT_TRUE(actuation_latch(LatchCause::kMessage, ""));
  EXPECT_EQ(actuation_drive(forward), Motion::kLatched);
}

// Propulsion goes half its distance from rest at a limit of 0.5; steering does not.
TEST_F(Actuation, TheBatteryLimitShortensPropulsionOnly) {
  // The limit scales the distance from rest, not the duty. On 0101, forward 55 is 20 below 75, so
  // half gives 65. On 0102, forward rests at 1000 and full is 0, so half gives 500, while reverse
  // rests at 0 and 510 becomes 255. On 0202, 94 is 19 above 75, and half of that, cut to 9, gives
  // 84.
  struct Case {
    const char* code;
    uint8_t mode, value;
    int pin;
    int full, limited;
  } cases[] = {
      {"0101", 1, 200, 21, 55, 65},  {"0101", 2, 200, 21, 89, 82},  {"0101", 3, 120, 2, 125, 125},
      {"0102", 1, 200, 21, 0, 500},  {"0102", 2, 200, 21, 510, 255},
      {"0301", 1, 200, 21, 1000, 500}, {"0301", 1, 200, 2, 1000, 500},
      {"0202", 1, 200, 2, 94, 84},   {"0202", 3, 100, 21, 63, 69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " mode " + std::to_string(c.mode) + " pin " + std::to_string(c.pin));
    for (double limit : {1.0, 0.5}) {
      actuation_reset();
      actuation_start(*model_row_for(c.code));
      motion_battery(BatteryReport{limit == 1.0 ? BatteryReport::Level::kOk : BatteryReport::Level::kLow, true, limit});
      const uint8_t record[4] = {3, c.mode, c.value, 0};
      ASSERT_EQ(actuation_drive(record), Motion::kApplied);
      EXPECT_EQ(sim::pin(c.pin).pwm, limit == 1.0 ? c.full : c.limited) << limit;
    }
  }
}

}  // namespace
