// What a fleet's operator sees from the broker alone: the availability status, the replies to
// commands, and commands refused for their sequence numbers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";
const std::string kStatus = "status/" + kId;
const std::string kReplies = "reply/" + kId + "/";

using support::Head;
using support::Message;
using support::MqttClient;

std::string drive(int val, const Head& head = {}) { return support::drive_command(1, val, head); }

class Fleet : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    support::write_file(dir.file("Deviceld.txt"), kId + "\n");
    support::write_file(dir.file("version.conf"), "2.1.0\n");
    for (const auto& setting : broker.unit_env()) env.insert(setting);
    env.emplace("RCUNIT_SIM_TRACE", trace());
    unit = std::make_unique<support::Unit>(dir.path() + "/", env);
    ASSERT_TRUE(support::wait_until([&] { return status_is("online"); }, 40s)) << unit->err();
  }
  std::string trace() { return dir.file("trace.vcd"); }
  // The broker's test login as mosquitto_sub options, or nothing.
  std::string login() {
    return broker.client_user().empty() ? "" : " -u " + broker.client_user() + " -P " + broker.client_password();
  }
  long last(const std::string& signal) {
    auto c = support::read_vcd(trace())[signal];
    return c.empty() ? -1 : c.back().value;
  }
  std::string last_status() {
    auto s = watcher.messages_on(kStatus);
    return s.empty() ? "" : s.back().payload;
  }
  bool status_is(const std::string& status) {
    return last_status().find("\"status\":\"" + status + "\"") != std::string::npos;
  }
  // Sends with a response topic of its own and waits for the one reply.
  std::string ask(const std::string& payload, const std::string& name, bool retain = false) {
    std::string topic = kReplies + name;
    app.publish_v5("app2dev/" + kId, payload, {topic, "corr-" + name, -1, retain});
    if (!support::wait_until([&] { return !watcher.messages_on(topic).empty(); }, 10s)) return "";
    auto r = watcher.messages_on(topic);
    EXPECT_EQ(r.size(), 1u) << name;
    EXPECT_EQ(r.front().correlation, "corr-" + name);
    return r.front().payload;
  }

  support::TempDir dir;
  support::Broker broker;
  MqttClient watcher{broker};
  MqttClient app{broker};
  std::unique_ptr<support::Unit> unit;

  void SetUp() override {
    watcher.subscribe(kStatus);
    watcher.subscribe(kReplies + "#");
  }
};

TEST_F(Fleet, OnlineIsRetainedAndAKillLeavesTheWillLost) {
  start();
  std::string online = last_status();
  for (const char* part : {"\"id\":\"AB0101CDEFGHIJ\"", "\"model\":\"0101\"", "\"version\":\"2.1.0\"",
                           "\"started\":\"", "\"levels\":{\"warn_v\":", "\"ip\":\"", "\"estop\":false"})
    EXPECT_NE(online.find(part), std::string::npos) << part << " in " << online;
  // A console that comes later still sees it.
  MqttClient late(broker);
  late.subscribe(kStatus);
  ASSERT_TRUE(support::wait_until([&] { return !late.messages_on(kStatus).empty(); }));
  EXPECT_TRUE(late.messages_on(kStatus).back().retain);
  EXPECT_EQ(late.messages_on(kStatus).back().payload, online);

  unit->signal(SIGKILL);
  unit->wait();
  ASSERT_TRUE(support::wait_until([&] { return status_is("offline"); }, 20s));
  EXPECT_EQ(last_status(), R"({"status":"offline","reason":"lost","id":"AB0101CDEFGHIJ"})");
}

TEST_F(Fleet, AStopSignalSaysStoppedOnceTheOutputsAreAtRest) {
  start();
  // What the trace shows at the moment the status arrives.
  std::atomic<long> throttle_then{-2};
  watcher.set_hook([&](const Message& r) {
    if (r.topic == kStatus && r.payload.find("\"stopped\"") != std::string::npos) throttle_then = last("pwm21");
  });
  ASSERT_TRUE(support::wait_until([&] {
    app.publish("app2dev/" + kId, drive(50));
    return support::wait_until([&] { return last("pwm21") == 71; }, 300ms);
  }, 20s, 0ms));
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      app.publish("app2dev/" + kId, drive(50));
      std::this_thread::sleep_for(20ms);
    }
  });
  unit->signal(SIGTERM);
  int status = unit->wait(20s);
  sending = false;
  sender.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ASSERT_TRUE(support::wait_until([&] { return status_is("offline"); }));
  EXPECT_NE(last_status().find("\"reason\":\"stopped\""), std::string::npos)
      << last_status() << "\n" << support::read_file(dir.file("log/log.log"));
  EXPECT_EQ(throttle_then.load(), 75);
  // The clean goodbye keeps the will from replacing it. Two round trips through the broker after
  // the unit's end: a will would have reached us before the second came back.
  ASSERT_TRUE(watcher.sync());
  ASSERT_TRUE(watcher.sync());
  EXPECT_NE(last_status().find("\"reason\":\"stopped\""), std::string::npos) << last_status();
}

// The reboot command runs first, while the unit is still online; once it has started (exit 0)
// the unit says why it goes. The test's reboot records the retained status as it stands then.
class RebootOrder : public Fleet {
 protected:
  void check(const std::string& payload, const std::string& name, const std::string& reason) {
    std::string reboot = "mosquitto_sub -p " + std::to_string(broker.port()) + login() + " -t " + kStatus +
                         " -C 1 -W 5 > \"$RCUNIT_BASE_DIR/status_at_reboot\"";
    start({{"RCUNIT_REBOOT_COMMAND", reboot}});
    EXPECT_EQ(ask(payload, name), R"({"result":"applied","code":0})");
    ASSERT_TRUE(support::wait_until([&] { return support::exists(dir.file("status_at_reboot")) &&
                                                 !support::read_file(dir.file("status_at_reboot")).empty(); }, 20s));
    EXPECT_NE(support::read_file(dir.file("status_at_reboot")).find("\"status\":\"online\""), std::string::npos)
        << support::read_file(dir.file("status_at_reboot"));
    EXPECT_TRUE(support::wait_until([&] {
      for (const Message& m : watcher.messages_on(kStatus))
        if (m.payload.find("\"reason\":\"" + reason + "\"") != std::string::npos) return true;
      return false;
    })) << last_status();
    // The board did not go down (the test's reboot is harmless): the unit comes back online.
    EXPECT_TRUE(support::wait_until([&] { return status_is("online"); }, 30s));
  }
};

TEST_F(RebootOrder, ARenameRunsTheRebootCommandThenSaysRenamed) {
  check(R"({"device_id":{"id":"AB0301NEWNAME1","date":"202612221200"}})", "rename", "renamed");
}

TEST_F(RebootOrder, ARebootRunsItsCommandThenSaysRebooting) { check(support::plain_command(1), "reboot", "rebooting"); }

// A reboot command that fails leaves the unit connected and driving, and its reply says so.
TEST_F(Fleet, AFailedRebootKeepsTheSession) {
  start({{"RCUNIT_REBOOT_COMMAND", "exit 3"}});
  size_t statuses = watcher.messages_on(kStatus).size();
  EXPECT_EQ(ask(support::plain_command(1), "reboot"),
            R"({"result":"refused","code":33,"reason":"the reboot command exited with status 3"})");
  EXPECT_EQ(ask(drive(50), "after"), R"({"result":"applied","code":0})");
  EXPECT_TRUE(status_is("online"));
  EXPECT_EQ(watcher.messages_on(kStatus).size(), statuses) << last_status();
  EXPECT_TRUE(support::log_has(dir.path(), "ERROR", "Reboot command exited with status 3: the unit stays online"));
}

TEST_F(Fleet, EachCommandWithAResponseTopicGetsOneReply) {
  start();
  struct Case {
    const char* name;
    std::string payload;
    std::string reply;  // a regular expression
  } cases[] = {
      {"drive", drive(50), R"(\{"result":"applied","code":0\})"},
      {"pin", support::pin_command(23, 1),
       R"(\{"result":"applied","code":0\})"},
      {"camera", support::plain_command(2),
       R"(\{"result":"applied","code":0\})"},
      {"unknown-type", support::plain_command(9),
       R"(\{"result":"ignored","code":1,"reason":"message_type 9 is not one the unit acts on"\})"},
      {"not-json", R"({"head":)", R"(\{"result":"dropped","code":10,"reason":"not JSON"\})"},
      {"empty", "", R"(\{"result":"dropped","code":10,"reason":"the payload is empty"\})"},
      {"no-head", R"({"body":{}})", R"(\{"result":"dropped","code":11,"reason":"head is not an object.*"\})"},
      {"no-body", R"({"head":{"message_type":3}})", R"(\{"result":"dropped","code":12,.*\})"},
      {"no-controls", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{}}})", R"(\{"result":"dropped","code":13,.*\})"},
      {"no-val", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":1},"pin_setctrl":{}}})",
       R"(\{"result":"dropped","code":14,"reason":"Command dropped: pwm_ctrl.val is missing"\})"},
      {"bad-seq", drive(50, Head().seq(-1)), R"(\{"result":"dropped","code":15,"reason":"Command dropped: head.seq .*"\})"},
      {"bad-ttl", drive(50, Head().ts(5).ttl(1.5)), R"(\{"result":"dropped","code":15,.*\})"},
      {"bad-driver", drive(50, Head().driver("a\nb")), R"(\{"result":"dropped","code":15,.*control character.*\})"},
      {"download", R"({"down":{"site":{"name":"a","url":"b"}}})", R"(\{"result":"ignored","code":1,.*\})"},
      {"bad-rename", R"({"device_id":{"id":"AB01","date":"202612221200"}})",
       R"(\{"result":"refused","code":30,.*\})"},
      {"rename-not-strings", R"({"device_id":{"id":1,"date":2}})", R"(\{"result":"dropped","code":14,.*\})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = ask(c.payload, c.name);
    EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << reply;
  }
}

// A command left retained on the broker reaches the unit at its subscription: not obeyed, and
// its sender learns why.
TEST_F(Fleet, ARetainedCommandIsDroppedAndSaysSo) {
  app.publish_v5("app2dev/" + kId, drive(120), {kReplies + "retained", "r", -1, true});
  start();
  ASSERT_TRUE(support::wait_until([&] { return !watcher.messages_on(kReplies + "retained").empty(); }, 20s));
  EXPECT_TRUE(std::regex_match(watcher.messages_on(kReplies + "retained").front().payload,
                               std::regex(R"(\{"result":"dropped","code":20,.*\})")));
  // Never obeyed, not even for a moment: drive(120) would write something other than rest.
  auto throttle = support::read_vcd(trace())["pwm21"];
  for (const auto& c : throttle) EXPECT_TRUE(c.value == 0 || c.value == 75) << c.value;
  app.publish("app2dev/" + kId, "", true);  // clear it
}

TEST_F(Fleet, RepliesGoOnlyUnderTheUnitsPrefix) {
  start();
  MqttClient spy(broker);
  spy.subscribe("#");
  std::vector<std::string> topics = {"app2dev/" + kId, "reply/OTHER/x"};
  // ejabberd never passes a wildcard response topic on: it disconnects the sender (malformed
  // packet), so only mosquitto lets it reach the unit.
  const bool wildcards_reach_the_unit = broker.kind() == support::BrokerKind::mosquitto;
  if (wildcards_reach_the_unit) topics.push_back(kReplies + "a/+");
  for (const std::string& topic : topics) app.publish_v5("app2dev/" + kId, drive(50), {topic, "c"});
  // A command without the property: no reply either.
  app.publish("app2dev/" + kId, drive(50));
  // One reply that is allowed, so that we know the others had their time.
  EXPECT_EQ(ask(drive(50), "allowed"), R"({"result":"applied","code":0})");
  for (const Message& r : spy.messages_on("reply/OTHER/x")) ADD_FAILURE() << r.payload;
  int on_commands = 0;
  for (const Message& r : spy.messages_on("app2dev/" + kId)) on_commands += r.payload.find("\"result\"") != std::string::npos;
  EXPECT_EQ(on_commands, 0);
  EXPECT_TRUE(support::log_has(dir.path(), "WARN", "No reply to reply/OTHER/x: the response topic is not under " + kReplies));
  if (wildcards_reach_the_unit) {
    EXPECT_TRUE(support::log_has(dir.path(), "WARN", "No reply to " + kReplies + "a/+: a response topic holds a wildcard"));
  }
}

TEST_F(Fleet, SequenceNumbersPerSender) {
  // Two senders take turns: a hold of a millisecond lets each drive after the other.
  start({{"RCUNIT_DRIVER_HOLD_MS", "1"}});
  auto with = [](int val, const Head& head) { return drive(val, head); };
  struct Step {
    const char* name;
    std::string payload;
    const char* result;
  } steps[] = {
      {"s1", with(50, Head().seq(10)), "applied"},
      {"s2", with(50, Head().seq(11)), "applied"},
      {"repeat", with(120, Head().seq(11)), "dropped"},
      {"lower", with(120, Head().seq(3)), "dropped"},
      {"other-sender", with(50, Head().seq(1).driver("console-b")), "applied"},
      {"jump", with(50, Head().seq(2000000000)), "applied"},
      {"restarted", with(50, Head().seq(1)), "applied"},
      {"b-repeat", with(120, Head().seq(1).driver("console-b")), "dropped"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string reply = ask(s.payload, s.name);
    EXPECT_NE(reply.find(std::string("\"result\":\"") + s.result + "\""), std::string::npos) << reply;
    if (std::string(s.result) == "dropped") {
      EXPECT_NE(reply.find("\"code\":23"), std::string::npos) << reply;
    }
  }
  // None of the dropped ones moved the throttle to 65.
  auto throttle = support::read_vcd(trace())["pwm21"];
  for (const auto& c : throttle) EXPECT_NE(c.value, 65);
}

TEST_F(Fleet, ACommandWithinTheQuietTimeIsDroppedAndSaysSo) {
  start({{"RCUNIT_COMMAND_QUIET_S", "3600"}});
  EXPECT_TRUE(std::regex_match(ask(drive(50), "quiet"), std::regex(R"(\{"result":"dropped","code":21,.*\})")));
}

TEST_F(Fleet, ReportsComeAsOftenAsThePeriodSays) {
  start({{"RCUNIT_REPORT_FIRST_S", "0"}, {"RCUNIT_REPORT_PERIOD_S", "1"}});
  MqttClient reports(broker);
  reports.subscribe("dev2app/" + kId);
  // When the first comes and how they are spaced, on the unit's own clock (its log's times):
  // not the default 15 s + 3 s and 3 s.
  long start_ms = -1;
  std::vector<long> at_ms;
  auto logged = [&] {
    start_ms = -1;
    at_ms.clear();
    std::istringstream log(support::read_file(dir.file("log/log.log")));
    std::smatch m;
    for (std::string line; std::getline(log, line);) {
      if (!std::regex_search(line, m, std::regex(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d))"))) continue;
      long ms = ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
      if (start_ms < 0) start_ms = ms;
      if (line.find(R"("message_type":1}})") != std::string::npos) at_ms.push_back(ms);
    }
    return at_ms.size() >= 5;
  };
  ASSERT_TRUE(support::wait_until([&] { return reports.messages_on("dev2app/" + kId).size() >= 5 && logged(); }, 60s));
  EXPECT_LT(at_ms.front() - start_ms, 10000) << "from the log's first line to the first report, ms";
  std::vector<long> gaps;
  for (size_t i = 1; i < at_ms.size(); ++i) gaps.push_back(at_ms[i] - at_ms[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 2500) << "median gap between reports, ms";
}

}  // namespace
