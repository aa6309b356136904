#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "actuation/car.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "base/delay.h"
#include "supervision/signals.h"
#include "supervision/thread_main.h"
#include "support.h"

namespace {

class Watchdog : public ::testing::Test {
 protected:
  // How many times the car 0101 exit ran: it ends with pwmWrite(2,75) each time.
  static int exits() {
    int n = 0;
    for (const auto& e : sim::journal_of({"pwmWrite"})) n += e == "pwmWrite(2,75)";
    return n;
  }
};

TEST_F(Watchdog, FourSilentTicksThenTheExitOnEveryTick) {
  car_Init_0101();
  sim::journal_enable(true);
  for (int tick = 1; tick <= 4; ++tick) {
    EXPECT_FALSE(watchdog_tick()) << tick;
    EXPECT_EQ(gPwmCount.load(), tick);
  }
  EXPECT_TRUE(sim::journal().empty());
  for (int tick = 5; tick <= 40; ++tick) {
    EXPECT_TRUE(watchdog_tick()) << tick;
    EXPECT_EQ(exits(), tick - 4);
    EXPECT_EQ(gPwmCount.load(), 6);  // never above 7: the next tick makes it 7, then 6 again
  }
}

TEST_F(Watchdog, ACommandStartsTheFiveTicksAgain) {
  car_Init_0101();
  for (int i = 0; i < 6; ++i) watchdog_tick();
  gPwmCount.store(0);  // a command
  sim::journal_enable(true);
  for (int tick = 1; tick <= 4; ++tick) EXPECT_FALSE(watchdog_tick());
  EXPECT_TRUE(watchdog_tick());
  EXPECT_EQ(exits(), 1);
}

TEST_F(Watchdog, WithoutAModelItCountsAndCallsNothing) {
  sim::journal_enable(true);
  for (int tick = 0; tick < 20; ++tick) EXPECT_FALSE(watchdog_tick());
  EXPECT_TRUE(sim::journal().empty());
  EXPECT_EQ(gPwmCount.load(), 6);
}

// The tick and the commands take one lock: a command that comes while the exit is under way is
// applied after it, and keeps its five ticks.
TEST_F(Watchdog, ACommandDuringTheExitKeepsItsFiveTicks) {
  car_Init_0101();
  for (int t = 1; t <= 4; ++t) watchdog_tick();
  std::atomic<bool> called{false};
  {
    std::unique_lock<std::mutex> held(actuation_mutex);
    std::thread tick([&] { called = watchdog_tick(); });
    held.unlock();
    tick.join();
  }
  EXPECT_TRUE(called);
  const uint8_t forward[4] = {3, 1, 100, 0};
  ASSERT_EQ(actuation_drive(forward), Motion::kApplied);
  for (int t = 1; t <= 4; ++t) EXPECT_FALSE(watchdog_tick()) << t;
  EXPECT_TRUE(watchdog_tick());
}

TEST_F(Watchdog, TheThreadRestsTheUnitAboutHalfASecondAfterStart) {
  car_Init_0101();
  pwmWrite(21, 60);  // as a drive would leave it
  sim::journal_enable(true);
  std::thread loop(AppExit, nullptr);
  EXPECT_TRUE(support::wait_until([] { return sim::pin(21).pwm == 75; }, std::chrono::seconds(5)));
  // Idle, it rests on every tick and the counter stays where the first rest put it.
  size_t before = sim::journal_of({"pwmWrite"}).size();
  EXPECT_TRUE(support::wait_until([&] { return sim::journal_of({"pwmWrite"}).size() >= before + 6; },
                                  std::chrono::seconds(5)));
  EXPECT_EQ(gPwmCount.load(), 6);
  watchdog_stop();
  loop.join();
}

TEST_F(Watchdog, AStopSignalRestsTheUnitOnce) {
  support::TempDir dir;
  support::start_logging(dir.path());
  car_Init_0101();
  pwmWrite(21, 60);
  sim::journal_enable(true);
  stop_unit_for_signal(SIGTERM);
  EXPECT_EQ(exits(), 1);
  EXPECT_EQ(sim::pin(21).pwm, 75);
  EXPECT_TRUE(support::log_has(dir.path(), "WARN", "received Terminated: outputs returned to rest, stopping"));
  // The log is closed afterwards.
  size_t lines = support::log_lines(dir.path()).size();
  my_zlog_error("after");
  EXPECT_EQ(support::log_lines(dir.path()).size(), lines);
}

std::atomic<int> ran{0};
void* mark(void*) {
  ran.fetch_add(1);
  return nullptr;
}

TEST(Threads, StartFourAndJoinThem) {
  ran = 0;
  EXPECT_EQ(thread_start(mark, mark, mark, mark), 0);
  thread_end();
  EXPECT_EQ(ran.load(), 4);
}

TEST(Delays, SleepAtLeastWhatTheyAreAsked) {
  struct Case {
    int s, ms, us;
    std::chrono::microseconds at_least;
  };
  for (Case c : {Case{0, 100, -1, std::chrono::milliseconds(100)}, Case{1, 0, -1, std::chrono::seconds(1)},
                 Case{0, 0, 560, std::chrono::microseconds(560)}}) {
    auto start = std::chrono::steady_clock::now();
    if (c.us >= 0)
      Delay_us(c.us);
    else
      Delay_Ms(c.s, c.ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
  }
}

}  // namespace
