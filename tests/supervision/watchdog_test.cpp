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

TEST_F(Watchdog, ACommandDuringTheExitKeepsItsFiveTicks) {
  car_Init_0101();
  gPwmCount = 4;
  bool called = false;
  {
    // Hold the actuation lock so that the tick stops between its count and its exit.
    std::unique_lock<std::mutex> held(actuation_mutex);
    std::thread tick([&] { called = watchdog_tick(); });
    ASSERT_TRUE(support::wait_until([] { return gPwmCount.load() == 5; }));
    gPwmCount.store(0);  // the command arrives while the exit is under way
    held.unlock();
    tick.join();
  }
  EXPECT_TRUE(called);
  EXPECT_EQ(gPwmCount.load(), 0);
  for (int t = 1; t <= 4; ++t) EXPECT_FALSE(watchdog_tick());
}

TEST_F(Watchdog, TheThreadRestsTheUnitAboutHalfASecondAfterStart) {
  car_Init_0101();
  pwmWrite(21, 60);  // as a drive would leave it
  std::thread(AppExit, nullptr).detach();  // lives until the test's process ends
  EXPECT_TRUE(support::wait_until([] { return sim::pin(21).pwm == 75; }, std::chrono::seconds(5)));
  // Idle, the counter stays between 5 and 7.
  for (int i = 0; i < 20; ++i) {
    int32_t c = gPwmCount.load();
    EXPECT_GE(c, 5);
    EXPECT_LE(c, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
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
