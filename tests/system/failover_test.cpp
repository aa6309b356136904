// A list of brokers: when the one in use goes away the unit moves to the next and obeys there.
#include <gtest/gtest.h>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";

std::string forward(int val) { return support::drive_command(1, val); }

TEST(Failover, TheUnitMovesToTheNextBrokerAndBack) {
  support::Broker first, second;
  support::TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), kId + "\n");
  std::string trace = dir.file("trace.vcd");
  // The second entry is an IPv4-mapped IPv6 address in brackets, after a space, so the list also
  // tests that form of address and the blank.
  std::string list = "127.0.0.1:" + std::to_string(first.port()) + ", [::ffff:127.0.0.1]:" + std::to_string(second.port());
  auto env = first.unit_env();  // the login either broker wants; the ports are in the list
  env.erase("RCUNIT_BROKER_PORT");
  env.insert({{"RCUNIT_BROKER_HOST", list}, {"RCUNIT_SIM_TRACE", trace}});
  support::Unit unit(dir.path() + "/", env);
  auto throttle = [&] { return support::vcd_last(trace, "pwm21"); };
  // Makes fresh clients on the given broker, waits for the unit's newest status there to say
  // online, then drives until the trace shows the duty.
  auto obeys_through = [&](support::Broker& broker, int val, long duty) {
    support::MqttClient app(broker);
    support::MqttClient status(broker);
    status.subscribe("status/" + kId);
    bool online = support::wait_until([&] {
      auto s = status.messages_on("status/" + kId);
      return !s.empty() && s.back().payload.find("\"online\"") != std::string::npos;
    }, 40s);
    // Each round publishes again and gives the trace 300 ms, since a command sent before the unit
    // has subscribed may be lost.
    bool obeyed = support::wait_until([&] {
      app.publish("app2dev/" + kId, forward(val));
      return support::wait_until([&] { return throttle() == duty; }, 300ms);
    }, 40s, 0ms);
    return online && obeyed;
  };
  // Each phase expects another duty (71, 65, 55), so a value left from the broker before cannot
  // pass for obedience.
  ASSERT_TRUE(obeys_through(first, 50, 71)) << unit.err();
  first.stop();
  EXPECT_TRUE(obeys_through(second, 120, 65)) << support::read_file(dir.file("log/log.log"));
  first.start();
  second.stop();
  EXPECT_TRUE(obeys_through(first, 200, 55));
}

}  // namespace
