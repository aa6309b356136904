// Remote diagnostics seen from outside: one answer that tells what happened (commands applied and
// refused, a latch and its re-arm, a broker restart, a failover, a warn line), nothing secret in
// it, its bound; drive commands obeyed in order while diagnostics flood; the report's rate and the
// log's threshold for a while, and their return. The real program on the simulated board, real
// mosquitto brokers, and the board's trace as the witness of what moved.
#include <gtest/gtest.h>

#include <iostream>

#include <cjson/cJSON.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/handles.h"
#include "broker.h"
#include "config_server.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";
const std::string kCommands = "app2dev/" + kId;
const std::string kStatus = "status/" + kId;
const std::string kReplies = "reply/" + kId + "/";
const std::string kReports = "dev2app/" + kId;
const std::string kControl = "app2dev/" + kId + "/control/";
const std::string kPassword = "Pa55-planted-broker-secret";
const std::string kToken = "T0ken-planted-in-a-url";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const cJSON* at(const cJSON* o, std::initializer_list<const char*> path) {
  for (const char* name : path) o = cJSON_GetObjectItemCaseSensitive(o, name);
  return o;
}
double number_at(const cJSON* o, std::initializer_list<const char*> path) {
  const cJSON* item = at(o, path);
  return cJSON_IsNumber(item) ? item->valuedouble : -1;
}
std::string text_at(const cJSON* o, std::initializer_list<const char*> path) {
  const cJSON* item = at(o, path);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// A unit on the simulated board with its trace, and a client that asks it and keeps the replies.
class Diagnostics : public ::testing::Test {
 protected:
  void start(support::Broker& broker, std::map<std::string, std::string> env = {}) {
    support::write_file(dir.file("Deviceld.txt"), kId + "\n");
    for (const auto& kv : broker.unit_env()) env.insert(kv);
    env.insert({"RCUNIT_SIM_TRACE", trace()});
    unit = std::make_unique<support::Unit>(base(), env);
    connect(broker);
  }
  void connect(support::Broker& broker) {
    client = std::make_unique<support::MqttClient>(broker);
    client->subscribe(kReplies + "#");
    client->subscribe(kStatus);
    client->subscribe(kReports);
    ASSERT_TRUE(online()) << unit->err();
  }
  bool online() {
    return support::wait_until([&] {
      auto s = client->messages_on(kStatus);
      return !s.empty() && has(s.back().payload, "\"online\"") && has(s.back().payload, "\"control\":true");
    }, 40s);
  }
  std::string base() const { return dir.path() + "/"; }
  std::string trace() const { return dir.file("trace.vcd"); }

  // Sends `payload` on `topic` asking for a reply; the reply ("" when none came).
  std::string ask(const std::string& topic, const std::string& payload) {
    std::string correlation = std::to_string(++asked);
    std::string response = kReplies + "t";
    client->publish_v5(topic, payload, {response, correlation});
    std::string reply;
    support::wait_until([&] {
      for (const auto& m : client->messages_on(response))
        if (m.correlation == correlation) reply = m.payload;
      return !reply.empty();
    }, 30s);
    return reply;
  }
  std::string request(const std::string& name, const std::string& body) {
    return ask(kControl + name, "{\"body\":" + body + "}");
  }
  JsonHandle diag(const std::string& body = "{}") {
    last_answer = request("diag", body);
    return JsonHandle(cJSON_Parse(last_answer.c_str()));
  }
  std::string status() {
    auto s = client->messages_on(kStatus);
    return s.empty() ? "" : s.back().payload;
  }

  void TearDown() override {
    if (HasFailure() && unit)
      std::cerr << "--- the unit's log:\n" << support::read_file(dir.file("log/log.log")) << "--- its standard error:\n"
                << unit->err();
  }

  support::TempDir dir;
  std::unique_ptr<support::Unit> unit;
  std::unique_ptr<support::MqttClient> client;
  int asked = 0;
  std::string last_answer;
};

TEST_F(Diagnostics, OneAnswerTellsTheHistoryAndHoldsNoSecret) {
  support::Broker first("diag", kPassword), second("diag", kPassword);
  std::string list = "127.0.0.1:" + std::to_string(first.port()) + ",127.0.0.1:" + std::to_string(second.port());
  start(first, {{"RCUNIT_BROKER_HOST", list}, {"RCUNIT_CONFIG_URL", "http://ops:" + kToken + "@127.0.0.1:1"}});
  // Applied, ignored (a pin that is no output), dropped (not JSON).
  EXPECT_TRUE(has(ask(kCommands, support::drive_command(1, 50)), "\"code\":0"));
  EXPECT_TRUE(has(ask(kCommands, support::pin_command(3, 1)), "\"code\":3"));
  EXPECT_TRUE(has(ask(kCommands, "{not json"), "\"code\":10"));
  // A latch, a refusal while latched, the re-arm.
  EXPECT_TRUE(has(request("estop", R"({"reason":"diag test"})"), "\"code\":0"));
  EXPECT_TRUE(has(ask(kCommands, support::drive_command(1, 50)), "\"code\":40"));
  ASSERT_TRUE(support::wait_until([&] { return support::status_latch(status()) != 0; }));
  EXPECT_TRUE(has(ask(kControl + "rearm", support::rearm_request(support::status_latch(status()))), "\"code\":0"));
  // The first broker restarts: the unit moves to the second (a failover), then back.
  first.stop();
  connect(second);
  first.start();
  second.stop();
  connect(first);
  second.start();

  JsonHandle answer = diag();
  ASSERT_TRUE(answer) << last_answer;
  const cJSON* a = answer.get();
  EXPECT_EQ(number_at(a, {"code"}), 0) << last_answer.substr(0, 300);
  for (const char* part : {"identity", "motion", "counters", "faults", "log", "link", "host", "settings"})
    EXPECT_TRUE(at(a, {part})) << part;
  EXPECT_EQ(text_at(a, {"identity", "id"}), kId);
  EXPECT_EQ(text_at(a, {"identity", "model"}), "0101");
  EXPECT_EQ(text_at(a, {"identity", "start_reason"}), "the first start");
  EXPECT_EQ(number_at(a, {"identity", "starts"}), 1);
  EXPECT_EQ(text_at(a, {"motion", "state"}), "at rest");
  EXPECT_FALSE(at(a, {"motion", "latch"}));
  EXPECT_GE(number_at(a, {"counters", "replies", "applied", "0"}), 3);  // a drive, the stop, the re-arm
  EXPECT_EQ(number_at(a, {"counters", "replies", "ignored", "3"}), 1);
  EXPECT_EQ(number_at(a, {"counters", "replies", "dropped", "10"}), 1);
  EXPECT_EQ(number_at(a, {"counters", "replies", "refused", "40"}), 1);
  EXPECT_EQ(number_at(a, {"counters", "latches", "message"}), 1);
  EXPECT_EQ(number_at(a, {"counters", "rearms"}), 1);
  EXPECT_GE(number_at(a, {"counters", "watchdog_rests"}), 1);
  EXPECT_GE(number_at(a, {"counters", "connections"}), 3);
  EXPECT_GE(number_at(a, {"counters", "connections_lost"}), 2);
  EXPECT_GE(number_at(a, {"counters", "failovers"}), 2);
  EXPECT_EQ(text_at(a, {"counters", "broker"}), "127.0.0.1:" + std::to_string(first.port()));
  EXPECT_GE(number_at(a, {"counters", "log", "lines", "warn"}), 1);
  EXPECT_GT(number_at(a, {"counters", "log", "bytes_written"}), 0);
  // The faults hold the latch's error and the lost connection's warn line, with their times.
  std::string faults = at(a, {"faults"}) ? JsonText(cJSON_PrintUnformatted(at(a, {"faults"}))).get() : "";
  EXPECT_TRUE(has(faults, "Emergency stop latched by a message: diag test")) << faults;
  EXPECT_TRUE(has(faults, "Connection to the broker lost")) << faults;
  EXPECT_TRUE(has(faults, "\"at\":\"20")) << faults;
  EXPECT_GT(cJSON_GetArraySize(at(a, {"log", "lines"})), 0);
  EXPECT_GE(number_at(a, {"link", "samples"}), 1);  // the status's "online" on each connection
  EXPECT_GT(number_at(a, {"link", "tcp_rtt_ms"}), 0);  // the connection's own, idle or not
  EXPECT_GE(number_at(a, {"host", "base_dir_free_kib"}), 0);
  EXPECT_EQ(text_at(a, {"settings", "broker_password"}), "(redacted)");
  EXPECT_EQ(text_at(a, {"settings", "broker_user"}), "diag");
  EXPECT_EQ(text_at(a, {"settings", "sim_trace"}), trace());
  EXPECT_FALSE(has(last_answer, kPassword));
  EXPECT_FALSE(has(last_answer, kToken));

  // Parts only; an unknown part changes nothing and says why.
  JsonHandle some = diag(R"({"parts":["counters","log"],"level":"warn","lines":5})");
  ASSERT_TRUE(some);
  EXPECT_TRUE(at(some.get(), {"counters"}));
  EXPECT_LE(cJSON_GetArraySize(at(some.get(), {"log", "lines"})), 5);
  EXPECT_FALSE(at(some.get(), {"settings"}));
  std::string bad = request("diag", R"({"parts":["counters","passwords"]})");
  EXPECT_TRUE(has(bad, "\"code\":71") && has(bad, "\\\"passwords\\\" is not a part")) << bad;
}

TEST_F(Diagnostics, AnAnswerLargerThanTheBoundIsCutAtWholeLinesAndSaysSo) {
  support::Broker broker;
  start(broker);
  // 600 warn lines of some 300 bytes: requests of a long name the unit does not know.
  std::string name = std::string(200, 'n');
  for (int i = 0; i < 600; ++i) client->publish(kControl + name + std::to_string(i), "{}");
  ASSERT_TRUE(support::wait_until([&] {
    int n = 0;
    for (const auto& line : support::log_lines(base())) n += has(line, "is not a request the unit knows");
    return n >= 600;
  }, 30s, 100ms));
  JsonHandle answer = diag(R"({"level":"warn","lines":500})");
  ASSERT_TRUE(answer) << last_answer.substr(0, 300);
  EXPECT_LE(last_answer.size(), 64u * 1024);
  EXPECT_EQ(number_at(answer.get(), {"code"}), 77);
  double left = number_at(answer.get(), {"left_out", "log.lines"});
  int kept = cJSON_GetArraySize(at(answer.get(), {"log", "lines"}));
  EXPECT_GT(left, 0);
  EXPECT_GT(kept, 0);
  EXPECT_EQ(left + kept, 500);
  // Whole lines, the newest kept.
  const cJSON* last = cJSON_GetArrayItem(at(answer.get(), {"log", "lines"}), kept - 1);
  EXPECT_TRUE(has(last->valuestring, "[WARN]"));
  for (const char* part : {"identity", "counters", "settings"}) EXPECT_TRUE(at(answer.get(), {part})) << part;
}

TEST_F(Diagnostics, WhileDiagnosticsFloodEveryDriveCommandIsObeyedInOrder) {
  support::Broker broker;
  start(broker);
  support::MqttClient asker(broker);
  asker.subscribe(kReplies + "#");
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int n = 0; flooding; ++n) {
      asker.publish_v5(kControl + "diag", R"({"body":{"lines":500}})", {kReplies + "flood", std::to_string(n)});
      std::this_thread::sleep_for(5ms);
    }
  });
  // Forward 50 (71) and 200 (55) in turn, every 100 ms: each one a change on the throttle.
  const int kSent = 40;
  for (int i = 0; i < kSent; ++i) {
    client->publish(kCommands, support::drive_command(1, i % 2 ? 200 : 50));
    std::this_thread::sleep_for(100ms);
  }
  bool answered = support::wait_until([&] {
    int busy = 0, whole = 0;
    for (const auto& m : asker.messages_on(kReplies + "flood")) {
      busy += has(m.payload, "\"code\":70");
      whole += has(m.payload, "\"identity\"");
    }
    return busy > 0 && whole > 0;
  }, 20s);
  flooding = false;
  flood.join();
  EXPECT_TRUE(answered) << "the flood met both answers and busy ones";
  ASSERT_TRUE(support::wait_until([&] { return support::vcd_last(trace(), "pwm21") == 75; }, 10s))
      << support::vcd_last(trace(), "pwm21");
  auto changes = support::read_vcd(trace());
  std::vector<long> seen;
  for (const auto& c : changes["pwm21"]) seen.push_back(c.value);
  // From the first command to the last: each command's duty in turn, and no rest between them.
  auto first = std::find(seen.begin(), seen.end(), 71);
  ASSERT_NE(first, seen.end());
  std::vector<long> driven(first, seen.end());
  ASSERT_EQ(driven.back(), 75);
  driven.pop_back();
  ASSERT_EQ(driven.size(), static_cast<size_t>(kSent)) << "a command lost, or a rest while commands came";
  for (int i = 0; i < kSent; ++i) EXPECT_EQ(driven[i], i % 2 ? 55 : 71) << i;
}

TEST_F(Diagnostics, TheReportsRateForAWhileThenTheSettingsAgain) {
  support::Broker broker;
  // Without requests no report would come within the test.
  start(broker, {{"RCUNIT_REPORT_FIRST_S", "3600"}, {"RCUNIT_REPORT_PERIOD_S", "3600"}});
  EXPECT_TRUE(has(status(), R"("rates":{"report_period_s":3600})")) << status();
  // Refused, changing nothing.
  for (const char* body : {R"({"report_period_s":0})", R"({"report_period_s":5,"duration_s":86401})", "{}"})
    EXPECT_TRUE(has(request("rates", body), "\"code\":71")) << body;
  EXPECT_TRUE(has(status(), R"("rates":{"report_period_s":3600})"));
  // One report now.
  EXPECT_TRUE(has(request("rates", R"({"now":true})"), "\"code\":73"));
  EXPECT_TRUE(support::wait_until([&] { return !client->messages_on(kReports).empty(); }, 10s));
  // A report a second for four seconds: the status says so, the reports come, then the setting again.
  client->clear();
  EXPECT_TRUE(has(request("rates", R"({"report_period_s":1,"duration_s":4})"), "\"code\":72"));
  EXPECT_TRUE(support::wait_until([&] { return has(status(), R"("rates":{"report_period_s":1,"until":")"); }));
  EXPECT_TRUE(support::wait_until([&] { return client->messages_on(kReports).size() >= 3; }, 10s));
  EXPECT_TRUE(support::wait_until([&] { return has(status(), R"("rates":{"report_period_s":3600})"); }, 20s)) << status();
  EXPECT_TRUE(support::wait_until([&] {
    return support::log_has(base(), "NOTICE", "Report period back to report_period_s (3600 s): the requested time is up");
  }));
}

// A report an hour apart: the low battery's alarm still sounds every report_period_s.
TEST_F(Diagnostics, TheVoltageAlarmKeepsItsCadenceWhateverTheReportsRate) {
  support::ConfigServer service(dir.path(), {"--reply", R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,)"
                                                        R"("warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})"});
  support::write_file(dir.file("sim_ina226"), "bus_voltage = 10.0\n");
  support::Broker broker;
  start(broker, {{"RCUNIT_CONFIG_URL", service.url()}, {"RCUNIT_REPORT_FIRST_S", "0"}, {"RCUNIT_REPORT_PERIOD_S", "1"}});
  ASSERT_TRUE(support::wait_until([&] { return support::log_count(base(), "WARN", "换电警告") >= 1; }, 20s));
  EXPECT_TRUE(has(request("rates", R"({"report_period_s":3600,"duration_s":600})"), "\"code\":72"));
  size_t reports = client->messages_on(kReports).size();
  int alarms = support::log_count(base(), "WARN", "换电警告");
  ASSERT_TRUE(support::wait_until([&] { return support::log_count(base(), "WARN", "换电警告") >= alarms + 3; }, 30s));
  // At most the one report that was due already when the period changed.
  EXPECT_LE(client->messages_on(kReports).size(), reports + 1);
}

TEST_F(Diagnostics, TheLogsLevelForAWhileThenZlogConfsAgain) {
  support::Broker broker;
  start(broker, {{"RCUNIT_LOG_BOOST_MAX_S", "10"}});
  std::string conf = support::read_file(dir.file("zlog.conf"));
  auto debug_line = [&](int type) {
    ask(kCommands, support::plain_command(type));
    return "message_type: " + std::to_string(type);
  };
  std::string before = debug_line(7);
  EXPECT_TRUE(support::wait_until([&] { return support::log_has(base(), "DEBUG", before); }));
  for (const char* body : {R"({"level":"verbose"})", R"({"level":"error","duration_s":11})"})
    EXPECT_TRUE(has(request("log", body), "\"code\":71")) << body;
  EXPECT_TRUE(has(request("log", R"({"level":"error","duration_s":3})"), "\"code\":75"));
  std::string hidden = debug_line(8);
  EXPECT_TRUE(support::wait_until(
      [&] { return support::log_has(base(), "WARN", "Log level back to zlog.conf's: the requested time is up"); }, 20s));
  std::string after = debug_line(9);
  EXPECT_TRUE(support::wait_until([&] { return support::log_has(base(), "DEBUG", after); }));
  EXPECT_FALSE(support::log_has(base(), "DEBUG", hidden));
  EXPECT_EQ(support::read_file(dir.file("zlog.conf")), conf);
}

}  // namespace
