// A stop signal while drive commands pour in: the unit ends at rest, nothing moves after the
// rest, and the process dies by the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";
// Car 0101 forward: value 50 gives throttle 71, value 120 gives 65; the rest is 75.
const std::string kForward50 = support::drive_command(1, 50);
const std::string kForward120 = support::drive_command(1, 120);

TEST(StopDuringFlood, NothingMovesAfterTheRestAndTheSignalEndsTheProcess) {
  constexpr int kTrials = 10;
  support::Broker broker;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    support::TempDir dir;
    support::write_file(dir.file("Deviceld.txt"), kId + "\n");
    std::string trace = dir.file("trace.vcd");
    auto env = broker.unit_env();
    env.insert({{"RCUNIT_SIM_TRACE", trace}, {"RCUNIT_MQTT_START_DELAY_S", "0"}, {"RCUNIT_COMMAND_QUIET_S", "0"}});
    support::Unit unit(dir.path() + "/", env);
    support::MqttClient sender(broker);
    ASSERT_TRUE(support::wait_until([&] { return sender.connected(); }, 20s));

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      for (long n = 0; flooding; ++n) {
        sender.publish("app2dev/" + kId, n % 2 ? kForward50 : kForward120);
        if (n % 64 == 0) std::this_thread::sleep_for(1ms);  // about the rate of a fast sender
      }
    });
    auto driving = [&] {
      auto throttle = support::read_vcd(trace)["pwm21"];
      for (const auto& c : throttle) {
        if (c.value == 71 || c.value == 65) return true;
      }
      return false;
    };
    bool drove = support::wait_until(driving, 40s);
    if (drove) std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * trial % 200));
    unit.signal(SIGTERM);
    int status = unit.wait(20s);
    flooding = false;
    flood.join();
    ASSERT_TRUE(drove) << unit.err();

    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(support::log_count(dir.path(), "WARN",
                                 std::string("received ") + strsignal(SIGTERM) + ": outputs returned to rest, stopping"),
              1);
    // The rest is the last thing the trace shows: throttle 75 after the last drive.
    auto throttle = support::read_vcd(trace)["pwm21"];
    ASSERT_FALSE(throttle.empty());
    EXPECT_EQ(throttle.back().value, 75) << "a drive command moved the unit after its rest";
  }
}

}  // namespace
