// The camera page on a real desktop, opened by the running unit and reloaded over MQTT.
#include <gtest/gtest.h>

#include "broker.h"
#include "camera_fixture.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

TEST(CameraThroughTheBroker, OpensThePageAndReloadsItOnCommand) {
  std::string missing = support::camera_programs_missing();
  if (!missing.empty()) GTEST_SKIP() << "not installed here: " << missing;
  support::CameraDesk desk;
  support::Broker broker;
  support::MqttClient app(broker);
  support::TempDir dir;
  const std::string id = "AB0401CDEFGHIJ";
  support::write_file(dir.file("Deviceld.txt"), id + "\n");
  auto env = desk.settings_env();
  for (const auto& [key, value] : broker.unit_env()) env[key] = value;
  support::Unit unit(dir.path() + "/", env);

  std::string target = "/?dev=" + id;
  ASSERT_TRUE(support::wait_until([&] { return desk.page().count(target) >= 1; }, 60s))
      << support::read_file(dir.file("log/log.log")) << unit.err();
  ASSERT_TRUE(support::wait_until([&] { return !desk.display().windows().empty(); }, 30s));
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "DEBUG", "Connected to broker"); }, 30s));

  const std::string refresh = R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
  // The first command may overtake the unit's subscription: repeat until the page reloads.
  EXPECT_TRUE(support::wait_until([&] {
    app.publish("app2dev/" + id, refresh);
    return support::wait_until([&] { return desk.page().count(target) >= 2; }, 3s);
  }, 40s, 0ms)) << support::read_file(dir.file("log/log.log"));
  EXPECT_TRUE(support::log_has(dir.path(), "DEBUG", "刷新成功"));
  EXPECT_TRUE(desk.end_browser());
}

}  // namespace
