// The real unit under the fleet rules of packaging/, logged in with its own account: the broker
// grants its subscription and it obeys its commands.
#include <gtest/gtest.h>

#include <map>
#include <memory>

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

class FleetRules : public ::testing::Test {
 protected:
  // Starts the unit logged in with its own account, with these settings beside.
  void start(std::map<std::string, std::string> env = {}) {
    support::write_file(dir.file("Deviceld.txt"), id + "\n");
    env.insert({{"RCUNIT_BROKER_PORT", std::to_string(broker.port())},
                {"RCUNIT_BROKER_USER", id},
                {"RCUNIT_BROKER_PASSWORD", "unit-secret"},
                {"RCUNIT_SIM_TRACE", dir.file("trace.vcd")}});
    unit = std::make_unique<support::Unit>(dir.path() + "/", env);
  }
  long throttle() { return support::vcd_last(dir.file("trace.vcd"), "pwm21"); }
  // Publish until it shows: the first commands may overtake the unit's subscription.
  bool drives() {
    const std::string drive = support::drive_command(1, 50);
    return support::wait_until([&] {
      app.publish("app2dev/" + id, drive);
      return support::wait_until([&] { return throttle() == 71; }, 500ms);
    }, 40s, 0ms);
  }
  std::string log() { return support::read_file(dir.file("log/log.log")); }
  // Warn lines that hold a text.
  int warnings_with(const std::string& part) {
    int n = 0;
    for (const std::string& l : support::log_lines(dir.path()))
      n += l.find("[WARN]") != std::string::npos && l.find(part) != std::string::npos;
    return n;
  }

  const std::string id = "RC010100000001";
  support::FleetBroker broker{support::test_broker_kind(),
                              {{id, "unit-secret"}, {"app", "app-secret"}, {"stop", "stop-secret"}, {"diag", "diag-secret"}}};
  support::TempDir dir;
  support::MqttClient app{broker.port(), "app", "app-secret"};
  std::unique_ptr<support::Unit> unit;
};

// A status topic that the broker does not grant cannot keep the unit out: mosquitto takes the
// login and drops the status, ejabberd refuses a login whose will lies outside the account's
// rights. Either way the unit drives, and says once why it has no status.
TEST_F(FleetRules, AStatusTopicTheBrokerDoesNotGrantKeepsNoUnitOut) {
  start({{"RCUNIT_STATUS_TOPIC", "elsewhere/<ID>"}});
  ASSERT_TRUE(app.connected()) << broker.log();
  EXPECT_TRUE(drives()) << log() << broker.log();
  const std::string why = "grant the unit that topic";
  ASSERT_TRUE(support::wait_until([&] { return warnings_with(why) > 0; }, 20s)) << log();
  EXPECT_TRUE(drives());
  EXPECT_EQ(warnings_with(why), 1) << log();
}

// The shipped rules give the stop to an account that may not drive: its drive command never
// reaches the unit, its emergency stop does. The unit's status says its requests are granted.
TEST_F(FleetRules, AStopOnlyAccountStopsButCannotDrive) {
  start();
  ASSERT_TRUE(drives()) << log() << broker.log();
  support::MqttClient watcher(broker.port(), "app", "app-secret");
  watcher.subscribe("status/" + id);
  ASSERT_TRUE(support::wait_until([&] {
    auto s = watcher.messages_on("status/" + id);
    return !s.empty() && s.back().payload.find("\"control\":true") != std::string::npos;
  }, 20s)) << log();
  support::MqttClient stop(broker.port(), "stop", "stop-secret");
  ASSERT_TRUE(stop.connected()) << broker.log();
  stop.publish("app2dev/" + id, support::drive_command(1, 200));
  stop.publish("app2dev/" + id + "/control/estop", support::control_request({}, R"(,"body":{"reason":"field button"})"));
  ASSERT_TRUE(support::wait_until([&] {
    auto s = watcher.messages_on("status/" + id);
    return !s.empty() && s.back().payload.find("\"estop\":true") != std::string::npos;
  }, 20s)) << log();
  EXPECT_TRUE(support::log_has(dir.path(), "ERROR", "Emergency stop latched by a message: field button"));
  // The stop account's drive, sent first, never reached the unit: full throttle never showed.
  auto changes = support::read_vcd(dir.file("trace.vcd"));
  ASSERT_FALSE(changes["pwm21"].empty());
  for (const auto& change : changes["pwm21"]) EXPECT_NE(change.value, 55);
}

// The shipped rules give the diagnostics to an account that may neither drive nor stop: its drive
// command and its emergency stop never reach the unit, its diagnostics request is answered.
TEST_F(FleetRules, ADiagnosticsAccountAsksButCannotDriveOrStop) {
  start();
  ASSERT_TRUE(drives()) << log() << broker.log();
  support::MqttClient diag(broker.port(), "diag", "diag-secret");
  ASSERT_TRUE(diag.connected()) << broker.log();
  const std::string replies = "reply/" + id + "/diag/desk";
  diag.subscribe(replies);
  diag.subscribe("status/" + id);
  ASSERT_TRUE(support::wait_until([&] {
    auto s = diag.messages_on("status/" + id);
    return !s.empty() && s.back().payload.find("\"control\":true") != std::string::npos;
  }, 20s)) << log();
  diag.publish("app2dev/" + id, support::drive_command(1, 200));
  diag.publish("app2dev/" + id + "/control/estop", support::control_request({}, R"(,"body":{"reason":"desk"})"));
  diag.publish_v5("app2dev/" + id + "/control/diag", R"({"body":{"parts":["motion"]}})", {replies, "1"});
  ASSERT_TRUE(support::wait_until([&] {
    for (const auto& m : diag.messages_on(replies))
      if (m.payload.find("\"motion\"") != std::string::npos) return true;
    return false;
  }, 20s)) << log() << broker.log();
  EXPECT_FALSE(support::log_has(dir.path(), "ERROR", "Emergency stop latched by a message: desk"));
  EXPECT_EQ(diag.messages_on("status/" + id).back().payload.find("\"estop\":true"), std::string::npos);
  auto changes = support::read_vcd(dir.file("trace.vcd"));
  for (const auto& change : changes["pwm21"]) EXPECT_NE(change.value, 55);
}

}  // namespace
