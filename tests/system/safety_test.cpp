// Operator safety seen from outside: the latched emergency stop (by message, by the stop input,
// by the battery), one driver at a time, the battery's limit, the service manager's watchdog and
// the rest-only mode. The real program on the simulated board, a real mosquitto, and the board's
// trace as the witness of what moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "broker.h"
#include "support.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";
const std::string kCommands = "app2dev/" + kId;
const std::string kStatus = "status/" + kId;
const std::string kReplies = "reply/" + kId + "/";
const std::string kReports = "dev2app/" + kId;
const std::string kControl = "app2dev/" + kId + "/control/";

// What a test sends: a payload and its topic, the command topic unless said.
struct Sent {
  Sent(std::string p) : topic(kCommands), payload(std::move(p)) {}  // NOLINT: a command
  Sent(std::string t, std::string p) : topic(std::move(t)), payload(std::move(p)) {}
  std::string topic, payload;
};

// Car 0101: forward 50 gives throttle 71, 200 gives 55 (65 at half the distance); rest is 75.
constexpr long kRest = 75;
constexpr long kSlow = 71;
constexpr long kFast = 55;
constexpr long kFastLimited = 65;

const std::string kLatched = R"({"result":"refused","code":40,"reason":"emergency stop latched"})";
const std::string kApplied = R"({"result":"applied","code":0})";
const std::string kPin23On = support::pin_command(23, 1);

using support::Head;

std::string drive(int val, const Head& head = {}, int mode = 1) { return support::drive_command(mode, val, head); }
Sent latch(const Head& head = {}, const std::string& rest = "") {
  return {kControl + "estop", support::control_request(head, rest)};
}
// A re-arm of the latch with this identity.
Sent rearm_of(uint32_t latch, const Head& head = {}) { return {kControl + "rearm", support::rearm_request(latch, head)}; }
Sent release(const Head& head) { return {kControl + "release", support::control_request(head)}; }
Sent release(const std::string& driver) { return release(Head().driver(driver)); }
Head as_driver(const std::string& name) { return Head().driver(name); }
using support::epoch_ms;

// A reply without the seq it repeats.
std::string without_seq(const std::string& reply) { return std::regex_replace(reply, std::regex(R"(,"seq":\d+)"), ""); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Log lines holding a text (the level and message as "[WARN] Command refused: ...").
int log_lines_with(const std::string& base_dir, const std::string& part) {
  int n = 0;
  for (const std::string& l : support::log_lines(base_dir)) n += has(l, part);
  return n;
}

using support::Message;
using support::MqttClient;
using support::Publish;

// A sender that keeps publishing one drive command at a steady rate, each numbered in its
// correlation data when it asks for replies. Another message can be put between two of its
// commands: the broker keeps one client's order, so that message reaches the unit after every
// command numbered below the returned number and before every one from it on.
class Flood {
 public:
  Flood(MqttClient& client, std::string payload, std::chrono::milliseconds every, std::string reply_topic = "")
      : client_(client), payload_(std::move(payload)), reply_topic_(std::move(reply_topic)) {
    thread_ = std::thread([this, every] {
      while (running_) {
        {
          std::lock_guard<std::mutex> g(order_);
          client_.publish_v5(kCommands, payload_, {reply_topic_, reply_topic_.empty() ? "" : std::to_string(sent_)});
          ++sent_;
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Flood() { stop(); }
  long between(const Sent& sent, const std::string& response) {
    std::lock_guard<std::mutex> g(order_);
    client_.publish_v5(sent.topic, sent.payload, {response, "between"});
    return sent_;
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long sent() {
    std::lock_guard<std::mutex> g(order_);
    return sent_;
  }

 private:
  MqttClient& client_;
  const std::string payload_, reply_topic_;
  std::mutex order_;
  long sent_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class Safety : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher.subscribe(kStatus);
    watcher.subscribe(kReplies + "#");
    watcher.subscribe(kReports);
  }

  // Starts the unit (car 0101) and waits for its "online" status.
  void start(std::map<std::string, std::string> env = {}, const std::string& trace_name = "trace.vcd") {
    support::write_file(dir.file("Deviceld.txt"), kId + "\n");
    trace_file = dir.file(trace_name);
    for (const auto& setting : broker.unit_env()) env.insert(setting);
    env.emplace("RCUNIT_SIM_TRACE", trace_file);
    size_t seen = watcher.messages_on(kStatus).size();
    unit = std::make_unique<support::Unit>(dir.path() + "/", env);
    ASSERT_TRUE(support::wait_until(
        [&] { return watcher.messages_on(kStatus).size() > seen && has(last_status(), "\"status\":\"online\""); }, 40s))
        << unit->err();
  }

  std::vector<support::Change> changes(const std::string& signal) {
    auto all = support::read_vcd(trace_file);
    auto it = all.find(signal);
    return it == all.end() ? std::vector<support::Change>{} : it->second;
  }
  long last(const std::string& signal) {
    auto c = changes(signal);
    return c.empty() ? -1 : c.back().value;
  }
  // The values a signal took from its change number `from` on.
  std::vector<long> values_since(const std::string& signal, size_t from) {
    std::vector<long> out;
    auto c = changes(signal);
    for (size_t i = from; i < c.size(); ++i) out.push_back(c[i].value);
    return out;
  }

  // Whether the signal took this value at its change number `from` or later.
  bool saw(const std::string& signal, long value, size_t from) {
    for (long v : values_since(signal, from))
      if (v == value) return true;
    return false;
  }
  bool comes(const std::string& signal, long value, size_t from) {
    return support::wait_until([&] { return saw(signal, value, from); });
  }

  std::string last_status() {
    auto s = watcher.messages_on(kStatus);
    return s.empty() ? "" : s.back().payload;
  }
  bool status_has(std::initializer_list<const char*> parts) {
    std::string s = last_status();
    for (const char* p : parts)
      if (!has(s, p)) return false;
    return true;
  }
  // A re-arm of the latch the status shows (waits for one).
  Sent rearm(const Head& head = {}) {
    uint32_t id = 0;
    EXPECT_TRUE(support::wait_until([&] { return (id = support::status_latch(last_status())) != 0; })) << last_status();
    return rearm_of(id, head);
  }
  bool any_status_has(const std::string& part) {
    for (const Message& r : watcher.messages_on(kStatus))
      if (has(r.payload, part)) return true;
    return false;
  }

  // Sends with a response topic of its own and waits for the one reply ("" when none came).
  std::string ask(const Sent& sent) {
    std::string topic = kReplies + "ask" + std::to_string(asked++);
    app.publish_v5(sent.topic, sent.payload, {topic, "c"});
    return reply_on(topic);
  }
  // Whether each of a flood's `sent` commands has its reply.
  bool all_replied(const std::string& topic, long sent) {
    return support::wait_until([&] {
      std::set<std::string> seen;
      for (const Message& r : watcher.messages_on(topic)) seen.insert(r.correlation);
      for (long n = 0; n < sent; ++n)
        if (!seen.count(std::to_string(n))) return false;
      return true;
    }, 20s);
  }
  std::string reply_on(const std::string& topic) {
    if (!support::wait_until([&] { return !watcher.messages_on(topic).empty(); }, 15s)) return "";
    auto r = watcher.messages_on(topic);
    EXPECT_EQ(r.size(), 1u) << topic;
    return r.front().payload;
  }

  // Drives until the trace shows the throttle at `want`: the first commands may come before the
  // unit's subscription.
  bool drive_to(int val, long want) {
    return support::wait_until(
        [&] {
          app.publish(kCommands, drive(val));
          return support::wait_until([&] { return last("pwm21") == want; }, 300ms);
        },
        20s, 0ms);
  }

  // What the simulated board gives the program, replaced whole so that no reader sees half.
  void board_file(const std::string& name, const std::string& text) {
    std::string part = dir.file(name + ".part");
    support::write_file(part, text);
    ASSERT_EQ(rename(part.c_str(), dir.file(name).c_str()), 0) << strerror(errno);
  }
  void set_input(int level) { board_file("sim_inputs", "3 = " + std::to_string(level) + "\n"); }
  void set_voltage(const std::string& volts) { board_file("sim_ina226", "bus_voltage = " + volts + "\n"); }
  // Waits for a report that shows this bus voltage ("10.50"): the battery sampler, whose reading
  // the report takes, has judged it.
  bool report_shows(const std::string& volts, size_t after = 0) {
    return support::wait_until([&] {
      auto r = watcher.messages_on(kReports);
      for (size_t i = after; i < r.size(); ++i)
        if (has(r[i].payload, "\"V:\":\"" + volts + "\"")) return true;
      return false;
    }, 20s);
  }
  size_t reports() { return watcher.messages_on(kReports).size(); }

  // Whether the unit has gone on past a re-arm: a pin command applied, and the watchdog's rest of
  // it half a second later.
  bool went_on_past_rearm() {
    size_t from = changes("gpio23").size();
    if (ask(kPin23On) != kApplied) return false;
    return support::wait_until([&] { return values_since("gpio23", from) == std::vector<long>{1, 0}; });
  }
  // A second more of a 50 ms flood (twenty commands), then its end.
  void keep_driving_then_stop(Flood& flood) {
    long from = flood.sent();
    EXPECT_TRUE(support::wait_until([&] { return flood.sent() >= from + 20; }, 30s));
    flood.stop();
  }

  support::TempDir dir;
  support::Broker broker;
  MqttClient watcher{broker};
  MqttClient app{broker};
  std::unique_ptr<support::Unit> unit;
  std::string trace_file;
  int asked = 0;
};

// ---------------------------------------------------------------------------------------------
// The emergency stop by message

TEST_F(Safety, ALatchDuringAFloodRestsAtOnceAndHoldsUntilARearmAndAFreshCommand) {
  start();
  ASSERT_TRUE(drive_to(50, kSlow)) << unit->err();

  const std::string flood_replies = kReplies + "flood";
  auto flood = std::make_unique<Flood>(app, drive(200), 5ms, flood_replies);
  ASSERT_TRUE(support::wait_until([&] { return last("pwm21") == kFast; }, 10s));

  auto latched_at = std::chrono::steady_clock::now();
  long before_latch = flood->between(latch({}, R"(,"body":{"reason":"test stop"})"), kReplies + "latch");
  EXPECT_EQ(reply_on(kReplies + "latch"), kApplied);
  // At rest when the reply comes, and on disk.
  size_t at_latch = changes("pwm21").size();
  EXPECT_EQ(last("pwm21"), kRest);
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"message\""}); }))
      << last_status();

  // Five hundred more commands while latched: over two seconds of the refusal line's rate limit.
  ASSERT_TRUE(support::wait_until([&] { return flood->sent() >= before_latch + 500; }, 60s));
  long flooded = flood->sent();
  flood->stop();
  ASSERT_TRUE(all_replied(flood_replies, flooded));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - latched_at).count();

  for (long v : values_since("pwm21", at_latch)) EXPECT_EQ(v, kRest) << "moved while latched";
  int refused = 0;
  for (const Message& r : watcher.messages_on(flood_replies)) {
    if (std::stol(r.correlation) < before_latch) continue;
    refused += r.payload == kLatched;
    EXPECT_TRUE(r.payload == kLatched || has(r.payload, "\"result\":\"superseded\"")) << r.correlation << " " << r.payload;
  }
  EXPECT_GE(refused, 50);
  int lines = log_lines_with(dir.path(), "[WARN] Command refused: emergency stop latched");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(std::ceil(seconds)) + 1) << refused << " refusals in " << seconds << " s";
  EXPECT_EQ(log_lines_with(dir.path(), "[ERROR] Emergency stop latched by a message: test stop"), 1);

  // The re-arm moves nothing by itself, not even with the flood's last commands just before it.
  size_t at_rearm = changes("pwm21").size();
  EXPECT_EQ(ask(rearm()), kApplied);
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":false"}); })) << last_status();
  EXPECT_FALSE(has(last_status(), "estop_by")) << last_status();
  ASSERT_TRUE(went_on_past_rearm());
  EXPECT_EQ(values_since("pwm21", at_rearm), std::vector<long>{}) << "moved after the re-arm without a new command";
  EXPECT_EQ(ask(drive(50)), kApplied);
  EXPECT_TRUE(comes("pwm21", kSlow, at_rearm));

  // Latched again, then re-armed in the middle of a flood: only commands sent after the re-arm
  // are applied, however long the earlier ones waited.
  const std::string second = kReplies + "second";
  flood = std::make_unique<Flood>(app, drive(200), 5ms, second);
  ASSERT_TRUE(support::wait_until([&] { return last("pwm21") == kFast; }, 10s));
  long second_latch = flood->between(latch(), kReplies + "latch2");
  EXPECT_EQ(reply_on(kReplies + "latch2"), kApplied);
  size_t at_latch2 = changes("pwm21").size();
  ASSERT_TRUE(support::wait_until([&] { return flood->sent() >= second_latch + 100; }, 60s));
  long rearmed = flood->between(rearm(), kReplies + "rearm2");
  EXPECT_EQ(reply_on(kReplies + "rearm2"), kApplied);
  ASSERT_TRUE(comes("pwm21", kFast, at_latch2)) << "no drive after the re-arm";
  flood->stop();
  ASSERT_TRUE(all_replied(second, flood->sent()));
  int applied_after = 0;
  for (const Message& r : watcher.messages_on(second)) {
    long n = std::stol(r.correlation);
    if (n >= second_latch && n < rearmed) {
      EXPECT_NE(r.payload, kApplied) << "command " << n << " was sent before the re-arm";
    }
    if (n >= rearmed) applied_after += r.payload == kApplied;
  }
  EXPECT_GT(applied_after, 0);
}

TEST_F(Safety, ALatchSurvivesAKillAndTheRestartedUnitRefusesUntilRearmed) {
  start();
  ASSERT_TRUE(drive_to(50, kSlow)) << unit->err();
  EXPECT_EQ(ask(latch()), kApplied);
  ASSERT_TRUE(support::exists(dir.file("estop.latch")));
  unit->signal(SIGKILL);
  unit->wait();
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"status\":\"offline\""}); }, 20s));

  start({}, "trace2.vcd");
  EXPECT_TRUE(status_has({"\"estop\":true", "\"estop_by\":\"message\""})) << last_status();
  EXPECT_TRUE(support::log_has(dir.path(), "WARN",
                               "Emergency stop latched (message) at start: the unit stays at rest until re-armed"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(drive(200)), kLatched);
  EXPECT_EQ(ask(kPin23On), kLatched);
  for (long v : values_since("pwm21", 0)) EXPECT_TRUE(v == kRest || v == 0) << "moved while latched: " << v;
  for (long v : values_since("gpio23", 0)) EXPECT_EQ(v, 0) << "switched while latched";

  EXPECT_EQ(ask(rearm()), kApplied);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":false"}); })) << last_status();
  size_t at_rearm = changes("pwm21").size();
  EXPECT_EQ(ask(drive(50)), kApplied);
  EXPECT_TRUE(comes("pwm21", kSlow, at_rearm));
}

TEST_F(Safety, ALatchIsObeyedWithinTheQuietTime) {
  start({{"RCUNIT_COMMAND_QUIET_S", "3600"}});
  EXPECT_TRUE(std::regex_match(ask(drive(50)), std::regex(R"(\{"result":"dropped","code":21,.*\})")));
  EXPECT_EQ(ask(latch()), kApplied);
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"message\""}); }))
      << last_status();
  // The re-arm is an ordinary command: the quiet time holds it back.
  EXPECT_TRUE(std::regex_match(ask(rearm()), std::regex(R"(\{"result":"dropped","code":21,.*\})")));
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
}

// A latch whose file cannot be written still latches, says so in its reply and its status, and
// is written once the disk takes it again (tried every second).
TEST_F(Safety, ALatchThatCannotBeSavedSaysSoAndIsSavedLater) {
  start();
  ASSERT_EQ(mkdir(dir.file("estop.latch.tmp").c_str(), 0755), 0);  // where the durable write begins
  EXPECT_EQ(ask(latch()),
            R"x({"result":"applied","code":45,"reason":"latched, but not saved: it would not survive a restart (retried every second)"})x");
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"saved\":false"}); })) << last_status();
  EXPECT_EQ(ask(drive(200)), kLatched);
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  ASSERT_EQ(rmdir(dir.file("estop.latch.tmp").c_str()), 0);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"saved\":true"}); }, 20s)) << last_status();
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
  EXPECT_EQ(ask(latch()), kApplied);  // saved now: an ordinary reply
}

// A re-arm takes its place in the sender's order: one delivered again cannot clear a later latch.
TEST_F(Safety, AReplayedRearmDoesNotClearALaterLatch) {
  start();
  EXPECT_EQ(ask(latch()), kApplied);
  const Sent rearm7 = rearm(Head().seq(7));
  EXPECT_EQ(ask(rearm7), R"({"result":"applied","code":0,"seq":7})");
  EXPECT_EQ(ask(latch()), kApplied);
  EXPECT_TRUE(std::regex_match(ask(rearm7), std::regex(R"(\{"result":"dropped","code":23,.*\})")));
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
  EXPECT_EQ(ask(drive(50, Head().seq(8))), R"({"result":"refused","code":40,"reason":"emergency stop latched","seq":8})");
}

// A latch left retained on the broker reaches the unit at its subscription and latches it.
TEST_F(Safety, ARetainedLatchLatchesAtTheSubscription) {
  app.publish_v5(latch().topic, latch().payload, {kReplies + "retained", "r", -1, true});
  start();
  EXPECT_EQ(reply_on(kReplies + "retained"), kApplied);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"message\""}); }))
      << last_status();
  EXPECT_EQ(ask(drive(200)), kLatched);
  // Cleared: the empty message reaches the unit too, and latches it again (no payload holds a
  // stop back), under a latch of its own.
  uint32_t first = support::status_latch(last_status());
  app.publish(latch().topic, "", true);
  EXPECT_TRUE(support::wait_until([&] {
    uint32_t now = support::status_latch(last_status());
    return now != 0 && now != first;
  })) << last_status();
  EXPECT_EQ(ask(rearm()), kApplied);
  EXPECT_TRUE(drive_to(50, kSlow));
}

// A re-arm is an ordinary command: one left retained does not clear a latch at the next start.
TEST_F(Safety, ARetainedRearmDoesNotClearALatch) {
  support::write_file(dir.file("estop.latch"), R"({"cause":"message","reason":"left from before"})" "\n");
  app.publish_v5(rearm_of(1).topic, rearm_of(1).payload, {kReplies + "retained", "r", -1, true});
  start();
  EXPECT_TRUE(std::regex_match(reply_on(kReplies + "retained"), std::regex(R"(\{"result":"dropped","code":20,.*\})")));
  EXPECT_TRUE(status_has({"\"estop\":true"})) << last_status();
  EXPECT_EQ(ask(drive(200)), kLatched);
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));
  app.publish(rearm_of(1).topic, "", true);
}

// No rule that holds back a drive command holds back the latch: another driver's hold, a stale
// stamp, a repeated sequence number, a driver text that is not acceptable.
TEST_F(Safety, ALatchIsNeverRefused) {
  start({{"RCUNIT_DRIVER_HOLD_MS", "600000"}});
  int seq = 100;
  auto alice = [&] { return as_driver("alice").ts(epoch_ms()).seq(seq++); };
  const Head stale = as_driver("alice").ts(epoch_ms() - 30000).ttl(10);
  const Head unsynchronised = as_driver("alice").ts(epoch_ms() + 3600000);
  struct Case {
    const char* name;
    Head head;  // of the latch
    std::string rest;
    std::string same_on_a_drive;  // what the same head does to a drive command ("" to skip)
  } cases[] = {
      {"plain", {}, "", ""},
      {"with a reason", {}, R"(,"body":{"reason":"dog on the track"})", ""},
      {"a body that is not an object", {}, R"(,"body":"stop")", ""},
      {"another driver", as_driver("bob"), "", R"(\{"result":"refused","code":42,"reason":".*alice.*"\})"},
      {"no driver while alice holds", {}, "", R"(\{"result":"refused","code":42,"reason":".*alice.*"\})"},
      {"the holder", as_driver("alice"), "", ""},
      {"a stale stamp", stale, "", R"(\{"result":"dropped","code":22,.*\})"},
      {"a clock an hour ahead", unsynchronised, "", R"(\{"result":"refused","code":27,.*\})"},
      {"another epoch", as_driver("alice").ts(epoch_ms()).epoch("0123456789abcdef"), "",
       R"(\{"result":"refused","code":28,.*\})"},
      {"a repeated seq", as_driver("alice").seq(1), "", R"(\{"result":"dropped","code":23,.*\})"},
      {"a driver with a control character", as_driver("a\x01" "b"), "", R"(\{"result":"dropped","code":15,.*\})"},
      {"a driver too long", as_driver(std::string(65, 'x')), "", R"(\{"result":"dropped","code":15,.*\})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = changes("pwm21").size();
    EXPECT_EQ(without_seq(ask(drive(50, alice()))), kApplied);
    ASSERT_TRUE(comes("pwm21", kSlow, from));
    if (!c.same_on_a_drive.empty()) {
      std::string reply = ask(drive(200, c.head));
      EXPECT_TRUE(std::regex_match(reply, std::regex(c.same_on_a_drive))) << reply;
    }
    EXPECT_EQ(ask(latch(c.head, c.rest)), kApplied);
    EXPECT_EQ(last("pwm21"), kRest);
    EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true"}); })) << last_status();
    EXPECT_EQ(without_seq(ask(drive(50, alice()))), kLatched);
    // The hold outlasts the latch: only alice, who holds the unit, may re-arm it.
    EXPECT_TRUE(std::regex_match(ask(rearm()), std::regex(R"(\{"result":"refused","code":46,.*alice.*\})")));
    EXPECT_EQ(without_seq(ask(rearm(alice()))), kApplied);
    EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":false"}); })) << last_status();
  }
  EXPECT_EQ(log_lines_with(dir.path(), "[ERROR] Emergency stop latched by a message: dog on the track"), 1);
}

// ---------------------------------------------------------------------------------------------
// The stop input (pin 3, active low)

TEST_F(Safety, TheStopInputLatchesWhileDrivingAndARearmWaitsForItsRelease) {
  board_file("sim_inputs", "3 = 1\n");
  start({{"RCUNIT_ESTOP_PIN", "3"}});
  EXPECT_TRUE(status_has({"\"estop\":false"})) << last_status();
  ASSERT_TRUE(drive_to(50, kSlow)) << unit->err();
  auto driving = std::make_unique<Flood>(app, drive(50), 50ms);

  set_input(0);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"input\""}); }))
      << last_status();
  size_t at_latch = changes("pwm21").size();
  EXPECT_EQ(last("pwm21"), kRest);
  EXPECT_TRUE(support::log_has(dir.path(), "ERROR", "Emergency stop input 3 active: the unit stops and latches"));
  keep_driving_then_stop(*driving);
  EXPECT_EQ(ask(drive(50)), kLatched);
  for (long v : values_since("pwm21", at_latch)) EXPECT_EQ(v, kRest) << "moved while latched";

  EXPECT_EQ(ask(rearm()), R"({"result":"refused","code":43,"reason":"Re-arm refused: the stop input is active"})");
  EXPECT_TRUE(support::exists(dir.file("estop.latch")));

  set_input(1);
  ASSERT_TRUE(support::wait_until([&] {
    return support::log_has(dir.path(), "WARN", "Emergency stop input 3 released: a re-arm may clear the latch");
  }));
  // Released is not re-armed.
  EXPECT_EQ(ask(drive(50)), kLatched);
  EXPECT_TRUE(status_has({"\"estop\":true"})) << last_status();
  size_t at_rearm = changes("pwm21").size();
  EXPECT_EQ(ask(rearm()), kApplied);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":false"}); })) << last_status();
  ASSERT_TRUE(went_on_past_rearm());
  EXPECT_EQ(values_since("pwm21", at_rearm), std::vector<long>{});
  EXPECT_EQ(ask(drive(50)), kApplied);
  EXPECT_TRUE(comes("pwm21", kSlow, at_rearm));
}

TEST_F(Safety, ABounceShorterThanTheDebounceChangesNothing) {
  board_file("sim_inputs", "3 = 1\n");
  // The longest debounce: a test thread held up by the machine still bounces well inside it.
  start({{"RCUNIT_ESTOP_PIN", "3"}, {"RCUNIT_ESTOP_DEBOUNCE_MS", "1000"}});
  ASSERT_TRUE(drive_to(50, kSlow)) << unit->err();
  size_t driving_from = changes("pwm21").size();
  auto driving = std::make_unique<Flood>(app, drive(50), 50ms);
  for (int bounce = 0; bounce < 3; ++bounce) {
    set_input(0);
    std::this_thread::sleep_for(50ms);
    set_input(1);
    std::this_thread::sleep_for(300ms);
  }
  driving->stop();
  // Its reply comes after every command of the flood's.
  EXPECT_EQ(ask(drive(50)), kApplied);
  EXPECT_EQ(values_since("pwm21", driving_from), std::vector<long>{}) << "the bounce moved the throttle";
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  EXPECT_FALSE(any_status_has("\"estop\":true")) << last_status();
  EXPECT_EQ(log_lines_with(dir.path(), "Emergency stop input 3"), 0);

  // Held for longer than the debounce, the same input latches, and a full debounce after it went
  // down: the bounces before it left nothing behind that counts towards a latch.
  driving = std::make_unique<Flood>(app, drive(50), 50ms);
  int64_t held_from = support::monotonic_ns();
  set_input(0);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"input\""}); }))
      << last_status();
  driving->stop();
  EXPECT_EQ(last("pwm21"), kRest);
  ASSERT_EQ(values_since("pwm21", driving_from), std::vector<long>{kRest});
  int64_t rested_ns = support::vcd_zero_ns(trace_file) + static_cast<int64_t>(changes("pwm21").back().t) * 1000;
  EXPECT_GE(rested_ns - held_from, 900 * 1000000LL) << "latched before the debounce had passed";
  EXPECT_EQ(log_lines_with(dir.path(), "Emergency stop input 3 active"), 1);
}

// ---------------------------------------------------------------------------------------------
// One driver at a time

TEST_F(Safety, ASecondDriverIsRefusedUntilTheHoldEnds) {
  start({{"RCUNIT_DRIVER_HOLD_MS", "1000"}});
  EXPECT_EQ(ask(drive(50, as_driver("alice"))), kApplied);
  ASSERT_TRUE(comes("pwm21", kSlow, 0));
  // Alice keeps driving: each of her commands renews the hold.
  auto alice = std::make_unique<Flood>(app, drive(50, as_driver("alice")), 50ms);
  const std::string held = R"({"result":"refused","code":42,"reason":"Command refused: the unit is held by driver alice"})";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ask(drive(200, as_driver("bob"))), held);
    EXPECT_EQ(ask(drive(200)), held);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(support::log_has(dir.path(), "WARN", "Command refused: the unit is held by driver alice"));
  EXPECT_TRUE(status_has({"\"driver\":\"alice\""})) << last_status();
  for (long v : values_since("pwm21", 0)) EXPECT_NE(v, kFast) << "bob moved the throttle";
  // Once alice is silent for the hold time, bob takes the unit.
  alice->stop();
  size_t from = changes("pwm21").size();
  ASSERT_TRUE(support::wait_until([&] { return ask(drive(200, as_driver("bob"))) == kApplied; }, 10s, 100ms));
  EXPECT_TRUE(comes("pwm21", kFast, from));
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"driver\":\"bob\""}); })) << last_status();
}

TEST_F(Safety, AReleaseHandsTheUnitOverAtOnce) {
  start({{"RCUNIT_DRIVER_HOLD_MS", "600000"}});
  EXPECT_EQ(ask(drive(50, as_driver("alice"))), kApplied);
  ASSERT_TRUE(comes("pwm21", kSlow, 0));
  const std::string held = R"({"result":"refused","code":42,"reason":"Command refused: the unit is held by driver alice"})";
  EXPECT_EQ(ask(drive(200, as_driver("bob"))), held);
  EXPECT_EQ(ask(drive(200)), held);
  EXPECT_EQ(ask(release("bob")),
            R"({"result":"refused","code":44,"reason":"Release refused: the unit is held by driver alice"})");
  EXPECT_TRUE(std::regex_match(ask(release(Head())),
                               std::regex(R"(\{"result":"refused","code":44,"reason":"Release refused: it names no driver"\})")));
  EXPECT_EQ(ask(drive(200, as_driver("bob"))), held);
  for (long v : values_since("pwm21", 0)) EXPECT_NE(v, kFast);

  EXPECT_EQ(ask(release("alice")), kApplied);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"status\":\"online\""}) && !has(last_status(), "\"driver\""); }))
      << last_status();
  size_t from = changes("pwm21").size();
  EXPECT_EQ(ask(drive(200, as_driver("bob"))), kApplied);
  EXPECT_TRUE(comes("pwm21", kFast, from));
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"driver\":\"bob\""}); })) << last_status();
  // Alice, released, is now the one refused.
  EXPECT_EQ(ask(drive(50, as_driver("alice"))),
            R"({"result":"refused","code":42,"reason":"Command refused: the unit is held by driver bob"})");
}

// Only a command that is applied takes or renews a hold: a replay or a malformed command does not.
TEST_F(Safety, ADroppedCommandTakesNoHold) {
  start({{"RCUNIT_DRIVER_HOLD_MS", "600000"}});
  EXPECT_EQ(ask(drive(50, as_driver("bob").seq(10))), R"({"result":"applied","code":0,"seq":10})");
  EXPECT_EQ(ask(release("bob")), kApplied);
  EXPECT_TRUE(std::regex_match(ask(drive(50, as_driver("bob").seq(3))), std::regex(R"(\{"result":"dropped","code":23,.*)")));
  EXPECT_TRUE(std::regex_match(
      ask(support::control_command(3, as_driver("bob"), R"(,"body":{"pwm_ctrl":{"mode":1,"type":1},"pin_setctrl":{}})")),
      std::regex(R"(\{"result":"dropped","code":14,.*)")));
  EXPECT_EQ(ask(drive(200, as_driver("alice"))), kApplied);
}

TEST_F(Safety, WithADriverRequiredACommandWithoutOneIsRefused) {
  start({{"RCUNIT_DRIVER_REQUIRED", "true"}, {"RCUNIT_DRIVER_HOLD_MS", "1"}});
  const std::string refused =
      R"({"result":"refused","code":42,"reason":"Command refused: a driver is required (driver_required) and the command names none"})";
  EXPECT_EQ(ask(drive(200)), refused);
  EXPECT_EQ(ask(kPin23On), refused);
  for (long v : values_since("pwm21", 0)) EXPECT_NE(v, kFast);
  for (long v : values_since("gpio23", 0)) EXPECT_EQ(v, 0);
  EXPECT_EQ(ask(drive(200, as_driver("alice"))), kApplied);
  EXPECT_TRUE(comes("pwm21", kFast, 0));
  // Even with nobody holding the unit (the hold is a millisecond): while alice's hold may still
  // stand the refusal names her; once it is over, the requirement refuses.
  std::vector<std::string> replies;
  EXPECT_TRUE(support::wait_until([&] {
    replies.push_back(ask(drive(200)));
    return replies.back() == refused;
  }, 10s, 100ms)) << replies.back();
  for (const std::string& r : replies) EXPECT_NE(r, kApplied);
}

// ---------------------------------------------------------------------------------------------
// The battery failsafe: 11.0 V low, 10.0 V critical, 2 s hold

const std::map<std::string, std::string> kBattery = {
    {"RCUNIT_BATTERY_LOW_V", "11.0"},  {"RCUNIT_BATTERY_CRITICAL_V", "10.0"}, {"RCUNIT_BATTERY_HOLD_S", "2"},
    {"RCUNIT_REPORT_FIRST_S", "0"},    {"RCUNIT_REPORT_PERIOD_S", "1"},
};

std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

TEST_F(Safety, BelowLowForTheHoldTimeThePropulsionIsLimited) {
  start(kBattery);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); })) << last_status();
  EXPECT_TRUE(status_has({"\"low_v\":11", "\"critical_v\":10"})) << last_status();
  ASSERT_TRUE(drive_to(200, kFast)) << unit->err();

  set_voltage("10.5");
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"low\""}); }, 20s)) << last_status();
  EXPECT_TRUE(support::log_has(dir.path(), "WARN",
                               "Battery low: 10.50 V, below 11.00 V for the hold time: propulsion limited to 50%"));
  EXPECT_FALSE(any_status_has("\"estop\":true"));
  size_t limited_from = changes("pwm21").size();
  EXPECT_TRUE(drive_to(200, kFastLimited)) << "last throttle " << last("pwm21");
  for (long v : values_since("pwm21", limited_from)) EXPECT_NE(v, kFast) << "not limited";
  // Steering is not limited: full left is 180 degrees, duty 125.
  size_t steering_from = changes("pwm2").size();
  EXPECT_EQ(ask(drive(120, {}, 3)), kApplied);
  EXPECT_TRUE(comes("pwm2", 125, steering_from)) << last("pwm2");

  set_voltage("12.0");
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); }, 20s)) << last_status();
  EXPECT_TRUE(drive_to(200, kFast));
}

TEST_F(Safety, ADipShorterThanTheHoldTimeChangesNothing) {
  start(with(kBattery, {{"RCUNIT_BATTERY_HOLD_S", "4"}}));
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); })) << last_status();
  ASSERT_TRUE(report_shows("12.00"));
  // A sample below critical, then the voltage is back before a second sample could make it count.
  size_t before = reports();
  set_voltage("9.5");
  ASSERT_TRUE(report_shows("9.50", before));
  set_voltage("12.0");
  size_t dip_over = reports();
  ASSERT_TRUE(report_shows("12.00", dip_over));
  // Longer than the hold time since the dip.
  ASSERT_TRUE(support::wait_until([&] { return reports() >= dip_over + 6; }, 30s));
  EXPECT_FALSE(any_status_has("\"battery\":\"low\""));
  EXPECT_FALSE(any_status_has("\"battery\":\"critical\""));
  EXPECT_FALSE(any_status_has("\"estop\":true"));
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  EXPECT_TRUE(drive_to(200, kFast)) << "last throttle " << last("pwm21");
}

TEST_F(Safety, BelowCriticalTheUnitLatchesAndARearmWaitsForTheVoltage) {
  start(kBattery);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); })) << last_status();
  ASSERT_TRUE(drive_to(200, kFast)) << unit->err();
  auto driving = std::make_unique<Flood>(app, drive(200), 50ms);

  set_voltage("9.5");
  ASSERT_TRUE(support::wait_until(
      [&] { return status_has({"\"battery\":\"critical\"", "\"estop\":true", "\"estop_by\":\"battery\""}); }, 20s))
      << last_status();
  size_t at_latch = changes("pwm21").size();
  EXPECT_EQ(last("pwm21"), kRest);
  EXPECT_TRUE(support::log_has(dir.path(), "ERROR",
                               "Battery critical: 9.50 V, below 10.00 V for the hold time: the unit stops and latches"));
  keep_driving_then_stop(*driving);
  EXPECT_EQ(ask(drive(200)), kLatched);
  for (long v : values_since("pwm21", at_latch)) EXPECT_EQ(v, kRest) << "moved while latched";

  const std::string refused =
      R"x({"result":"refused","code":43,"reason":"Re-arm refused: battery critical (not yet above battery_critical_v plus battery_hysteresis_v)"})x";
  EXPECT_EQ(ask(rearm()), refused);
  // Above critical, not above critical plus the hysteresis (10.3 V).
  size_t before = reports();
  set_voltage("10.2");
  ASSERT_TRUE(report_shows("10.20", before));
  EXPECT_EQ(ask(rearm()), refused);
  EXPECT_TRUE(status_has({"\"battery\":\"critical\""})) << last_status();

  before = reports();
  set_voltage("10.5");
  ASSERT_TRUE(report_shows("10.50", before));
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"low\""}); })) << last_status();
  size_t at_rearm = changes("pwm21").size();
  EXPECT_EQ(ask(rearm()), kApplied);
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"estop\":false"}); })) << last_status();
  EXPECT_EQ(values_since("pwm21", at_rearm), std::vector<long>{});
  // Still below low: the fresh command drives, limited.
  EXPECT_EQ(ask(drive(200)), kApplied);
  EXPECT_TRUE(comes("pwm21", kFastLimited, at_rearm)) << last("pwm21");
}

// A unit restarted with a battery latch and a battery still critical may not be re-armed before
// it has read the voltage back above critical plus the hysteresis.
TEST_F(Safety, AfterARestartABatteryLatchStillWaitsForTheVoltage) {
  auto env = with(kBattery, {{"RCUNIT_SIM_BUS_VOLTAGE", "9.5"}});
  start(env);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"battery\""}); }, 20s))
      << last_status();
  unit->signal(SIGKILL);
  unit->wait();
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"status\":\"offline\""}); }, 20s));

  start(env, "trace2.vcd");
  EXPECT_TRUE(status_has({"\"estop\":true", "\"estop_by\":\"battery\""})) << last_status();
  EXPECT_TRUE(std::regex_match(ask(rearm()), std::regex(R"(\{"result":"refused","code":43,.*battery critical.*\})")));
  EXPECT_EQ(ask(drive(200)), kLatched);
  for (long v : values_since("pwm21", 0)) EXPECT_TRUE(v == kRest || v == 0) << "moved while latched: " << v;
  // Recovered: the re-arm goes through.
  set_voltage("11.5");
  ASSERT_TRUE(report_shows("11.50"));
  EXPECT_EQ(ask(rearm()), kApplied);
  EXPECT_TRUE(drive_to(200, kFast));
}

TEST_F(Safety, ASilentPowerMonitorIsUnknownAndNeverAVoltage) {
  start(kBattery);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); })) << last_status();
  board_file("sim_ina226", "present = 0\n");
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"unknown\""}); }, 20s)) << last_status();
  size_t silent_from = reports();
  // Longer than the hold time: a silent chip read as a voltage would be 0 V, critical.
  ASSERT_TRUE(support::wait_until([&] { return reports() >= silent_from + 5; }, 30s));
  EXPECT_TRUE(status_has({"\"battery\":\"unknown\"", "\"estop\":false"})) << last_status();
  EXPECT_FALSE(any_status_has("\"battery\":\"low\""));
  EXPECT_FALSE(any_status_has("\"battery\":\"critical\""));
  EXPECT_FALSE(support::exists(dir.file("estop.latch")));
  // Nothing tells that the battery still holds: propulsion is limited as when it is low.
  EXPECT_TRUE(drive_to(200, kFastLimited)) << "last throttle " << last("pwm21");

  board_file("sim_ina226", "present = 1\n");
  EXPECT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); }, 20s)) << last_status();
  EXPECT_TRUE(drive_to(200, kFast)) << "last throttle " << last("pwm21");
}

// A monitor that fails a third of the time cannot keep a critical battery from latching: only
// the reads that succeed are judged, and a failed one does not start the hold again.
TEST_F(Safety, ABatteryBehindAFlakyMonitorStillLatches) {
  start(kBattery);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); })) << last_status();
  set_voltage("9.0");
  std::atomic<bool> flaking{true};
  std::thread flaky([&] {
    // The stimulus: two seconds answering, one silent, again and again (the sampler reads once a second).
    while (flaking) {
      board_file("sim_ina226", "bus_voltage = 9.0\npresent = 1\n");
      std::this_thread::sleep_for(2s);
      board_file("sim_ina226", "bus_voltage = 9.0\npresent = 0\n");
      std::this_thread::sleep_for(1s);
    }
  });
  bool latched = support::wait_until([&] { return status_has({"\"estop\":true", "\"estop_by\":\"battery\""}); }, 30s);
  flaking = false;
  flaky.join();
  EXPECT_TRUE(latched) << last_status();
  EXPECT_EQ(ask(drive(200)), kLatched);
}

// With the failsafe on, a silent chip sounds no alarm either: the report's reading is not judged.
TEST_F(Safety, ASilentPowerMonitorSoundsNoAlarm) {
  start(kBattery);
  ASSERT_TRUE(support::wait_until([&] { return status_has({"\"battery\":\"ok\""}); })) << last_status();
  board_file("sim_ina226", "present = 0\n");
  size_t from = reports();
  ASSERT_TRUE(support::wait_until([&] { return reports() >= from + 3; }, 30s));
  EXPECT_EQ(support::log_count(dir.path(), "WARN", "换电警告"), 0);
  EXPECT_EQ(support::log_count(dir.path(), "WARN", "电压警告"), 0);
}

// ---------------------------------------------------------------------------------------------
// The service manager's watchdog

// A datagram socket in the test's directory, as the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && path.size() < sizeof a.sun_path && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Everything received so far, each datagram one entry.
  const std::vector<std::string>& read() {
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;) got_.emplace_back(buf, static_cast<size_t>(n));
    return got_;
  }
  int count(const std::string& what) {
    int n = 0;
    for (const std::string& m : read()) n += m == what;
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> got_;
};

TEST_F(Safety, UnderAServiceManagerTheUnitSaysReadyAndKeepsSendingKeepAlives) {
  NotifySocket notify(dir.file("notify"));
  ASSERT_TRUE(notify.bound()) << strerror(errno);
  start({{"NOTIFY_SOCKET", dir.file("notify")}});
  EXPECT_TRUE(support::wait_until([&] { return notify.count("READY=1") == 1; }, 20s));
  int ready_at = -1;
  const auto& got = notify.read();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] == "READY=1") ready_at = static_cast<int>(i);
  ASSERT_GE(ready_at, 0);
  EXPECT_TRUE(support::wait_until([&] {
    const auto& all = notify.read();
    int after = 0;
    for (size_t i = ready_at; i < all.size(); ++i) after += all[i] == "WATCHDOG=1";
    return after >= 5;
  }, 20s)) << notify.count("WATCHDOG=1");
  for (const std::string& m : notify.read()) EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1") << m;
  EXPECT_EQ(notify.count("READY=1"), 1);
}

TEST_F(Safety, AStalledCommandWatchdogStopsTheKeepAlives) {
  NotifySocket notify(dir.file("notify"));
  ASSERT_TRUE(notify.bound()) << strerror(errno);
  // Reports every second: the unit's own clock, to know that it has gone on past the stall.
  start({{"NOTIFY_SOCKET", dir.file("notify")}, {"RCUNIT_SIM_STALL_WATCHDOG_S", "2"},
         {"RCUNIT_REPORT_FIRST_S", "0"}, {"RCUNIT_REPORT_PERIOD_S", "1"}});
  ASSERT_TRUE(support::wait_until(
      [&] { return support::log_has(dir.path(), "WARN", "sim_stall_watchdog_s: the command watchdog stops here"); },
      20s));
  // Sent before the line was written: in the socket already.
  int before = notify.count("WATCHDOG=1");
  EXPECT_GE(before, 2);
  EXPECT_EQ(notify.count("READY=1"), 1);
  size_t at_stall = reports();
  ASSERT_TRUE(support::wait_until([&] { return reports() >= at_stall + 3; }, 30s));  // four keep-alive periods
  EXPECT_EQ(notify.count("WATCHDOG=1"), before) << "keep-alives after the command watchdog stopped";
  EXPECT_TRUE(unit->running());
}

// ---------------------------------------------------------------------------------------------
// Settings of the safety additions: refused at start, exit status 7, one line naming the key

TEST(SafetySettings, ABadSettingEndsTheStartNamingIt) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* line;  // the standard error holds it
  } cases[] = {
      // Known only once the model is: an output of car 0101, by hardware PWM and registered.
      {{{"RCUNIT_ESTOP_PIN", "21"}}, "rcunit: estop_pin: pin 21 is an output of this model"},
      {{{"RCUNIT_ESTOP_PIN", "23"}}, "rcunit: estop_pin: pin 23 is an output of this model"},
      {{{"RCUNIT_ESTOP_PIN", "1"}}, "estop_pin: pin 1 is the power monitor's bus"},
      {{{"RCUNIT_ESTOP_PIN", "40"}}, "estop_pin: '40' is not a pin number (0..39)"},
      {{{"RCUNIT_ESTOP_DEBOUNCE_MS", "1001"}}, "estop_debounce_ms: '1001'"},
      {{{"RCUNIT_BATTERY_LOW_V", "10"}, {"RCUNIT_BATTERY_CRITICAL_V", "11"}}, "battery_critical_v: "},
      {{{"RCUNIT_BATTERY_LOW_LIMIT", "1.5"}}, "battery_low_limit: '1.5'"},
      {{{"RCUNIT_DRIVER_HOLD_MS", "0"}}, "driver_hold_ms: '0'"},
      {{{"RCUNIT_DRIVER_REQUIRED", "maybe"}}, "driver_required: 'maybe'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    support::TempDir dir;
    support::write_file(dir.file("Deviceld.txt"), kId + "\n");
    support::RunResult r = support::run_unit(dir.path() + "/", c.env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 7) << r.status << " " << r.err;
    EXPECT_TRUE(has(r.err, c.line)) << r.err;
  }
}

// A setting that depends on the model is refused as soon as the model is known: before the
// start-up pause (an hour here), which the log shows never began.
TEST(SafetySettings, AStopInputOnAnOutputIsRefusedBeforeThePause) {
  support::TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), kId + "\n");
  support::Unit unit(dir.path() + "/", {{"RCUNIT_ESTOP_PIN", "21"}, {"RCUNIT_STARTUP_PAUSE_S", "3600"}});
  int status = unit.wait(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << " " << unit.err();
  EXPECT_TRUE(has(unit.err(), "rcunit: estop_pin: pin 21 is an output of this model")) << unit.err();
  EXPECT_TRUE(support::log_has(dir.path(), "INFO", "使用型号0101"));
  EXPECT_FALSE(support::log_has(dir.path(), "INFO", "判断成功了")) << "the pause began";
}

// ---------------------------------------------------------------------------------------------
// The rest-only mode (rcunit --rest)

struct RestRun {
  int status = -1;
  std::string err;
};

RestRun run_rest(const support::TempDir& dir, const std::string& trace, std::vector<std::string> args = {"--rest"}) {
  std::string base = "RCUNIT_BASE_DIR=" + dir.path() + "/";
  std::string sim_trace = "RCUNIT_SIM_TRACE=" + trace;
  std::string path = "PATH=/usr/bin:/bin";
  // Only these settings: nothing of the test's own environment.
  char* env[] = {base.data(), sim_trace.data(), path.data(), nullptr};
  std::vector<char*> argv = {const_cast<char*>(RCUNIT_BINARY)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string err_file = dir.file("rest.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  RestRun run;
  int spawned = posix_spawn(&pid, RCUNIT_BINARY, &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  bool ended = support::wait_until([&] { return waitpid(pid, &run.status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
    run.status = -1;
  }
  run.err = support::read_file(err_file);
  return run;
}

TEST(SafetyRestOnly, EachModelIsSetToItsRestState) {
  struct Case {
    const char* code;
    std::map<std::string, long> rest;  // the trace's last value of each signal
  } cases[] = {
      {"0101", {{"pwm21", 75}, {"pwm2", 75}, {"gpio26", 0}, {"gpio27", 0}}},
      {"0102", {{"pwm21", 0}, {"pwm2", 75}, {"gpio26", 0}}},
      {"0201", {{"gpio2", 0}, {"gpio21", 0}, {"pwm2", 0}, {"pwm21", 0}}},
      {"0202", {{"pwm21", 75}, {"pwm2", 75}, {"softpwm27", 0}, {"gpio26", 0}}},
      {"0301", {{"pwm21", 0}, {"pwm2", 0}, {"gpio5", 0}, {"gpio7", 0}, {"gpio24", 0}, {"gpio26", 0}}},
      // The head's servos stay where its set-up puts them (90 degrees, duty 59).
      {"0401", {{"pwm21", 59}, {"pwm2", 59}, {"softpwm27", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    support::TempDir dir;
    support::write_file(dir.file("Deviceld.txt"), std::string("AB") + c.code + "CDEFGHIJ\n");
    std::string trace = dir.file("trace.vcd");
    RestRun run = run_rest(dir, trace);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
    EXPECT_TRUE(has(run.err, std::string("rcunit --rest: model ") + c.code + " at rest")) << run.err;
    auto all = support::read_vcd(trace);
    for (const auto& [signal, value] : c.rest) {
      ASSERT_TRUE(all.count(signal)) << signal;
      EXPECT_EQ(all[signal].back().value, value) << signal;
    }
  }
}

TEST(SafetyRestOnly, WithoutAnIdFileNothingIsWrittenAndABackupIsUsed) {
  support::TempDir dir;
  std::string trace = dir.file("trace.vcd");
  RestRun run = run_rest(dir, trace);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  EXPECT_TRUE(has(run.err, "no model to rest")) << run.err;
  auto all = support::read_vcd(trace);
  EXPECT_FALSE(all.empty());
  // Only the values the trace starts with.
  for (const auto& [signal, values] : all) EXPECT_EQ(values.size(), 1u) << signal;

  // The newest backup names the model when the ID file is gone.
  ASSERT_EQ(mkdir(dir.file("deviceback").c_str(), 0755), 0);
  support::write_file(dir.file("deviceback/Deviceld.txt.202612221200"), "AB0202CDEFGHIJ\n");
  run = run_rest(dir, trace);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  EXPECT_TRUE(has(run.err, "rcunit --rest: model 0202 at rest")) << run.err;
  all = support::read_vcd(trace);
  EXPECT_EQ(all["pwm21"].back().value, 75);
  EXPECT_EQ(all["pwm2"].back().value, 75);
}

TEST(SafetyRestOnly, AnIdFileThatIsAFifoIsPassedOverNotWaitedOn) {
  support::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("Deviceld.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file("deviceback").c_str(), 0755), 0);
  support::write_file(dir.file("deviceback/Deviceld.txt.202612221200"), "AB0101CDEFGHIJ\n");
  RestRun run = run_rest(dir, dir.file("trace.vcd"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  EXPECT_TRUE(has(run.err, "not a regular file (a FIFO)")) << run.err;
  EXPECT_TRUE(has(run.err, "rcunit --rest: model 0101 at rest")) << run.err;
}

// Any other argument beside --rest is ignored with a line that names it; the rest is written.
// A setting that would refuse the unit's start does not keep the rest from being written: it is
// said and passed over, and the rest reads only what it needs.
TEST(SafetyRestOnly, ARefusedSettingIsSaidAndTheRestIsWrittenAllTheSame) {
  support::TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  support::write_file(dir.file("rcunit.conf"), "broker_port = 70000\ncolour = red\n");
  chmod(dir.file("rcunit.conf").c_str(), 0600);
  RestRun run = run_rest(dir, dir.file("trace.vcd"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
  EXPECT_TRUE(has(run.err, "broker_port: '70000' is not a port number (1..65535): ignored")) << run.err;
  EXPECT_TRUE(has(run.err, "rcunit --rest: model 0101 at rest")) << run.err;
  auto changes = support::read_vcd(dir.file("trace.vcd"));
  ASSERT_FALSE(changes["pwm21"].empty());
  EXPECT_EQ(changes["pwm21"].back().value, 75);
}

TEST(SafetyRestOnly, AnyOtherArgumentBesideItIsIgnoredWithALine) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {{{"--rest", "now"}, "'now'"}, {{"now", "--rest"}, "'now'"}, {{"--rest", "--rest"}, "'--rest'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    support::TempDir dir;
    support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
    RestRun run = run_rest(dir, dir.file("trace.vcd"), c.args);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << " " << run.err;
    EXPECT_TRUE(has(run.err, std::string("rcunit: argument ") + c.named + " ignored")) << run.err;
    EXPECT_TRUE(has(run.err, "rcunit --rest: model 0101 at rest")) << run.err;
  }
}

}  // namespace
