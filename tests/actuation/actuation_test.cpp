// The one door to the outputs: the model table, the entry points and the halt for exit.
#include <atomic>
#include <cstring>
#include <thread>

#include "actuation/actuation.h"
#include "actuation/gpio_common.h"
#include "actuation_fixture.h"

namespace {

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
  for (const char* code : {"", "0100", "0501", "01010", "010", "abcd"}) EXPECT_EQ(model_row_for(code), nullptr) << code;
  EXPECT_EQ(model_row_for(nullptr), nullptr);
  for (int index : {-1, 0, 7, 100}) EXPECT_EQ(model_row_at(index), nullptr) << index;
}

TEST_F(Actuation, DriveAndPinCommandsResetTheWatchdogCounter) {
  actuation_start(*model_row_for("0201"));
  const uint8_t record[4] = {3, 1, 50, 0};
  gPwmCount = 9;
  EXPECT_FALSE(actuation_drive(record));  // the tank 0201 has no drive, but a command came
  EXPECT_EQ(gPwmCount.load(), 0);
  gPwmCount = 9;
  EXPECT_TRUE(actuation_pin(23, 1));
  EXPECT_EQ(gPwmCount.load(), 0);
  EXPECT_EQ(sim::pin(23).level, 1);
}

TEST_F(Actuation, AfterTheHaltNoEntryPointTouchesAPin) {
  actuation_start(*model_row_for("0101"));
  const uint8_t forward[4] = {3, 1, 50, 0};
  ASSERT_TRUE(actuation_drive(forward));
  ASSERT_EQ(sim::pin(21).pwm, 71);
  pin_value(23, 1);

  sim::journal_clear();
  EXPECT_TRUE(actuation_halt());
  EXPECT_EQ(sim::journal_of({"pwmWrite"}), (Journal{pwm(21, 75), pwm(2, 75)}));
  EXPECT_EQ(sim::pin(23).level, 0);
  EXPECT_TRUE(actuation_halted());

  sim::journal_clear();
  gPwmCount = 9;
  EXPECT_FALSE(actuation_drive(forward));
  EXPECT_FALSE(actuation_pin(23, 1));
  EXPECT_FALSE(actuation_rest());
  EXPECT_FALSE(actuation_alarm(AlarmLevel::kBatteryChange));
  EXPECT_FALSE(actuation_halt());  // once only
  actuation_start(*model_row_for("0202"));
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(active_model(), 101);
}

// Drive commands from another thread right up to the halt: once it returns, nothing moves.
TEST_F(Actuation, AHaltBetweenDriveCommandsLeavesTheRestInPlace) {
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    actuation_reset();
    actuation_start(*model_row_for("0101"));
    std::atomic<bool> go{true};
    std::atomic<long> attempts{0};
    std::thread driver([&] {
      const uint8_t forward[4] = {3, 1, 50, 0};
      while (go) {
        actuation_drive(forward);
        attempts.fetch_add(1);
      }
    });
    while (attempts.load() < 100) std::this_thread::yield();
    actuation_halt();
    EXPECT_EQ(sim::pin(21).pwm, 75);
    long seen = attempts.load();
    while (attempts.load() < seen + 100) std::this_thread::yield();  // it kept trying
    go = false;
    driver.join();
    EXPECT_EQ(sim::pin(21).pwm, 75);
  }
}

TEST_F(Actuation, TheAlarmWritesOnlyWhileIdle) {
  actuation_start(*model_row_for("0101"));
  sim::journal_clear();
  gPwmCount = 4;
  EXPECT_FALSE(actuation_alarm(AlarmLevel::kWarning));
  EXPECT_TRUE(sim::journal().empty());
  gPwmCount = 5;
  EXPECT_TRUE(actuation_alarm(AlarmLevel::kWarning));
  EXPECT_EQ(sim::pin(16).level, 1);
  EXPECT_TRUE(actuation_alarm(AlarmLevel::kNone));
}

}  // namespace
