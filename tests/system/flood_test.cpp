// Drive commands as fast as a sender can publish them: the unit obeys the newest one, never
// works through a backlog, and rests when they stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";

std::string forward(int val) { return support::drive_command(1, val); }

TEST(Flood, TheNewestDriveCommandIsTheLastOneAppliedAndTheRestFollows) {
  support::Broker broker;
  support::TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), kId + "\n");
  std::string trace = dir.file("trace.vcd");
  auto env = broker.unit_env();
  env["RCUNIT_SIM_TRACE"] = trace;
  support::Unit unit(dir.path() + "/", env);
  support::MqttClient sender(broker);
  ASSERT_TRUE(support::wait_until([&] { return sender.connected(); }, 20s));
  auto throttle = [&] { return support::read_vcd(trace)["pwm21"]; };
  // Until the unit is subscribed.
  ASSERT_TRUE(support::wait_until([&] {
    sender.publish("app2dev/" + kId, forward(50));
    return support::wait_until([&] { return !throttle().empty() && throttle().back().value == 71; }, 300ms);
  }, 40s, 0ms)) << unit.err();

  // Throttle 71 and 65 in turn, then 55 once: a value the flood never uses.
  constexpr int kFlood = 50000;
  for (int n = 0; n < kFlood; ++n) sender.publish("app2dev/" + kId, forward(n % 2 ? 50 : 120));
  sender.publish("app2dev/" + kId, forward(200));

  auto rested_after_last = [&] {
    auto c = throttle();
    return c.size() >= 2 && c.back().value == 75 && c[c.size() - 2].value == 55;
  };
  ASSERT_TRUE(support::wait_until(rested_after_last, 60s)) << "last throttle " << throttle().back().value << "\n"
                                                        << broker.log();
  unit.signal(SIGTERM);
  int status = unit.wait(20s);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(rested_after_last()) << "something moved after the rest";
}

}  // namespace
