// The original protocol as the application meets it, through the real broker: every
// message_type outside 1 to 4 is accepted and does nothing; each model answers truthfully for a
// value it maps to no write and a pin that is not its output; the control requests' subscription
// and what the status says of it.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

using support::Message;
using support::MqttClient;

class Contract : public ::testing::Test {
 protected:
  // Starts a unit of this ID on the simulated board and waits for its "online" status.
  void start(const std::string& unit_id, std::map<std::string, std::string> env = {}) {
    id = unit_id;
    unit.reset();
    watcher.subscribe("status/" + id);
    watcher.subscribe("reply/" + id + "/#");
    support::write_file(dir.file("Deviceld.txt"), id + "\n");
    for (const auto& setting : broker.unit_env()) env.insert(setting);
    env.emplace("RCUNIT_SIM_TRACE", dir.file("trace-" + id + ".vcd"));
    unit = std::make_unique<support::Unit>(dir.path() + "/", env);
    ASSERT_TRUE(support::wait_until([&] { return status().find("\"status\":\"online\"") != std::string::npos; }, 40s))
        << unit->err();
  }
  std::string status() {
    auto s = watcher.messages_on("status/" + id);
    return s.empty() ? "" : s.back().payload;
  }
  // Sends on the command topic with a response topic of its own and waits for the one reply.
  std::string ask(const std::string& payload) {
    std::string topic = "reply/" + id + "/ask" + std::to_string(asked++);
    app.publish_v5("app2dev/" + id, payload, {topic, "c"});
    if (!support::wait_until([&] { return !watcher.messages_on(topic).empty(); }, 15s)) return "";
    return watcher.messages_on(topic).front().payload;
  }
  std::map<std::string, std::vector<support::Change>> trace() { return support::read_vcd(dir.file("trace-" + id + ".vcd")); }

  support::TempDir dir;
  support::Broker broker;
  MqttClient watcher{broker};
  MqttClient app{broker};
  std::unique_ptr<support::Unit> unit;
  std::string id;
  int asked = 0;
};

// The types the safety additions once used on this topic, and any other: accepted, logged,
// nothing moves. A pin command after them is the marker that each was handled.
TEST_F(Contract, EveryOtherMessageTypeIsAcceptedAndDoesNothing) {
  start("AB0101CDEFGHIJ");
  const std::string body = R"(,"body":{"reason":"stop","pwm_ctrl":{"mode":1,"type":1,"val":200},"pin_setctrl":{"pin":23,"val":1}})";
  for (int type : {5, 6, 8, 99}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ask(support::control_command(type, {}, body)),
              R"({"result":"ignored","code":1,"reason":"message_type )" + std::to_string(type) +
                  R"( is not one the unit acts on"})");
    EXPECT_TRUE(support::wait_until(
        [&] { return support::log_has(dir.path(), "DEBUG", "message_type: " + std::to_string(type)); }));
  }
  EXPECT_EQ(status().find("\"estop\":true"), std::string::npos) << status();
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  auto changes = trace();
  for (const char* signal : {"pwm21", "gpio23"})
    for (const auto& change : changes[signal])
      EXPECT_TRUE(change.value == 75 || change.value == 0) << signal << " " << change.value;
}

// Each model: a value above a band's top (or a mode it has not, or the head at its end) and a
// pin that is not one of its outputs are answered ignored, each with its code; a value in a rest
// band writes rest and is applied.
TEST_F(Contract, EachModelSaysWhenACommandWritesNothing) {
  struct Case {
    const char* id;
    std::string command;
    const char* reply;
  } cases[] = {
      {"AB0101CDEFGHIJ", support::drive_command(1, 201),
       R"({"result":"ignored","code":2,"reason":"this model writes nothing for mode 1 value 201"})"},
      {"AB0101CDEFGHIJ", support::drive_command(1, 30), R"({"result":"applied","code":0})"},
      {"AB0101CDEFGHIJ", support::pin_command(3, 1),
       R"({"result":"ignored","code":3,"reason":"pin 3 is not an output of this model"})"},
      {"AB0102CDEFGHIJ", support::drive_command(3, 121),
       R"({"result":"ignored","code":2,"reason":"this model writes nothing for mode 3 value 121"})"},
      {"AB0102CDEFGHIJ", support::pin_command(21, 1),
       R"({"result":"ignored","code":3,"reason":"pin 21 is not an output of this model"})"},
      {"AB0201CDEFGHIJ", support::drive_command(1, 100),
       R"({"result":"ignored","code":1,"reason":"this model takes no drive commands"})"},
      {"AB0201CDEFGHIJ", support::pin_command(4, 1),
       R"({"result":"ignored","code":3,"reason":"pin 4 is not an output of this model"})"},
      {"AB0202CDEFGHIJ", support::drive_command(7, 100),
       R"({"result":"ignored","code":2,"reason":"this model writes nothing for mode 7 value 100"})"},
      {"AB0202CDEFGHIJ", support::pin_command(10, 1),
       R"({"result":"ignored","code":3,"reason":"pin 10 is not an output of this model"})"},
      {"AB0301CDEFGHIJ", support::drive_command(2, 255),
       R"({"result":"ignored","code":2,"reason":"this model writes nothing for mode 2 value 255"})"},
      {"AB0301CDEFGHIJ", support::pin_command(27, 1), R"({"result":"applied","code":0})"},
      {"AB0401CDEFGHIJ", support::drive_command(1, 0),
       R"({"result":"ignored","code":2,"reason":"this model writes nothing for mode 1 value 0"})"},
      {"AB0401CDEFGHIJ", support::pin_command(2, 1),
       R"({"result":"ignored","code":3,"reason":"pin 2 is not an output of this model"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.command);
    if (id != c.id) start(c.id);
    EXPECT_EQ(ask(c.command), c.reply);
  }
}

// The version file's bytes reach a JSON reader as they are: in the status and in the report.
TEST_F(Contract, TheVersionReachesAJsonReaderAsTheFileHasIt) {
  const std::string version = "1.0\t2\x01\x1b[0m";
  support::write_file(dir.file("version.conf"), version + "\n");
  watcher.subscribe("dev2app/AB0101CDEFGHIJ");
  start("AB0101CDEFGHIJ", {{"RCUNIT_REPORT_FIRST_S", "0"}, {"RCUNIT_REPORT_PERIOD_S", "1"}});
  auto version_in = [](const std::string& text, bool in_body) {
    cJSON* root = cJSON_Parse(text.c_str());
    const cJSON* v = cJSON_GetObjectItem(in_body ? cJSON_GetObjectItem(root, "body") : root, "version");
    std::string out = cJSON_IsString(v) ? v->valuestring : "(none)";
    cJSON_Delete(root);
    return out;
  };
  EXPECT_EQ(version_in(status(), false), version) << status();
  ASSERT_TRUE(support::wait_until([&] { return !watcher.messages_on("dev2app/AB0101CDEFGHIJ").empty(); }, 20s));
  EXPECT_EQ(version_in(watcher.messages_on("dev2app/AB0101CDEFGHIJ").front().payload, true), version + "\n");
}

// The unit tells the broker its largest packet (command_max_bytes and room for the topic and
// properties): a command far larger never reaches it, so nothing is read, logged or answered.
TEST_F(Contract, ACommandLargerThanTheLimitNeverReachesTheUnit) {
  start("AB0101CDEFGHIJ", {{"RCUNIT_COMMAND_MAX_BYTES", "4096"}});
  std::string big = support::drive_command(1, 50);
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(64 * 1024, 'x') + "\"");
  app.publish_v5("app2dev/" + id, big, {"reply/" + id + "/big", "big"});
  // A command after it, from the same sender: once its reply is in, the big one had its turn.
  EXPECT_EQ(ask(support::pin_command(23, 1)), R"({"result":"applied","code":0})");
  bool withheld = broker.kind() == support::BrokerKind::mosquitto;
  EXPECT_EQ(watcher.messages_on("reply/" + id + "/big").empty(), withheld);
  bool logged = false;
  for (const std::string& l : support::log_lines(dir.path())) logged |= l.find("bytes, more than command_max_bytes") != std::string::npos;
  EXPECT_EQ(logged, !withheld);
}

// The control requests' subscription: granted, the status says so; a broker that refuses it
// (ejabberd refuses a subscription outside the account's rights; mosquitto takes any and
// delivers only what may be read) makes an error line and "control":false.
TEST_F(Contract, TheStatusSaysWhetherTheControlRequestsCanArrive) {
  start("AB0101CDEFGHIJ");
  EXPECT_NE(status().find("\"control\":true"), std::string::npos) << status();
}

TEST(ContractRules, AControlSubscriptionTheBrokerRefusesIsAnErrorAndSaidInTheStatus) {
  const std::string unit_id = "RC010100000001";
  support::FleetBroker broker(support::test_broker_kind(), {{unit_id, "unit-secret"}, {"app", "app-secret"}});
  support::TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), unit_id + "\n");
  // A control topic outside the unit's rights under the shipped rules.
  support::Unit unit(dir.path() + "/", {{"RCUNIT_BROKER_PORT", std::to_string(broker.port())},
                                        {"RCUNIT_BROKER_USER", unit_id},
                                        {"RCUNIT_BROKER_PASSWORD", "unit-secret"},
                                        {"RCUNIT_CONTROL_TOPIC", "elsewhere/<ID>/control"}});
  MqttClient app(broker.port(), "app", "app-secret");
  app.subscribe("status/" + unit_id);
  auto status = [&] {
    auto s = app.messages_on("status/" + unit_id);
    return s.empty() ? std::string() : s.back().payload;
  };
  ASSERT_TRUE(support::wait_until([&] { return status().find("\"status\":\"online\"") != std::string::npos; }, 40s))
      << unit.err() << broker.log();
  bool refused = broker.kind() == support::BrokerKind::ejabberd;
  EXPECT_NE(status().find(refused ? "\"control\":false" : "\"control\":true"), std::string::npos) << status();
  bool logged = false;
  for (const std::string& l : support::log_lines(dir.path()))
    logged |= l.find("[ERROR] Subscribe to elsewhere/" + unit_id + "/control/+ refused by the broker") != std::string::npos;
  EXPECT_EQ(logged, refused);
}

}  // namespace
