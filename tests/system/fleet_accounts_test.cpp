// The real unit under the fleet rules of packaging/, logged in with its own account: the broker
// grants its subscription and it obeys its commands.
#include <gtest/gtest.h>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

TEST(FleetAccounts, AUnitWithItsOwnAccountObeysItsCommands) {
  const std::string id = "RC010100000001";
  support::FleetBroker broker(support::test_broker_kind(), {{id, "unit-secret"}, {"app", "app-secret"}});
  support::TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), id + "\n");
  support::Unit unit(dir.path() + "/", {{"RCUNIT_BROKER_PORT", std::to_string(broker.port())},
                                        {"RCUNIT_BROKER_USER", id},
                                        {"RCUNIT_BROKER_PASSWORD", "unit-secret"},
                                        {"RCUNIT_SIM_TRACE", dir.file("trace.vcd")}});
  support::MqttClient app(broker.port(), "app", "app-secret");
  ASSERT_TRUE(app.connected()) << broker.log();
  const std::string drive = support::drive_command(1, 50);
  auto throttle = [&] { return support::vcd_last(dir.file("trace.vcd"), "pwm21"); };
  // Publish until it shows: the first commands may overtake the unit's subscription.
  EXPECT_TRUE(support::wait_until([&] {
    app.publish("app2dev/" + id, drive);
    return support::wait_until([&] { return throttle() == 71; }, 500ms);
  }, 40s, 0ms)) << support::read_file(dir.file("log/log.log")) << broker.log();
}

}  // namespace
