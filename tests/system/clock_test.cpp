// Freshness on the unit's own clock, seen from outside: the unit frozen while senders drive it,
// a sender whose clock is off and the time handshake that mends it, steps of the unit's wall
// clock (libfaketime around the program), and re-arms that arrive after a later stop. The real
// program on the simulated board, a real broker, and the board's trace as the witness of what
// moved.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

const std::string kId = "AB0101CDEFGHIJ";
const std::string kCommands = "app2dev/" + kId;
const std::string kStatus = "status/" + kId;
const std::string kReplies = "reply/" + kId + "/";
const std::string kControl = "app2dev/" + kId + "/control/";
const std::string kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Car 0101's throttle (pwm21): forward 50 gives 71, 120 gives 65, 200 gives 55; rest is 75.
constexpr long kRest = 75;
constexpr long kSlow = 71;
constexpr long kMiddle = 65;
constexpr long kFast = 55;

using support::epoch_ms;
using support::Head;
using support::Message;
using support::MqttClient;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A reply's code, -1 when it has none.
int code_of(const std::string& reply) {
  std::smatch m;
  static const std::regex code(R"("code":(\d+))");
  return std::regex_search(reply, m, code) ? std::stoi(m[1]) : -1;
}
// A reply's numeric member, as the unit prints it.
int64_t number_of(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex("\"" + name + R"(":(-?[0-9.eE+]+))"))) return -1;
  return static_cast<int64_t>(std::stod(m[1]));
}
std::string text_of(const std::string& reply, const std::string& name) {
  std::smatch m;
  return std::regex_search(reply, m, std::regex("\"" + name + R"re(":"([^"]*)")re")) ? std::string(m[1]) : "";
}

// What a test sends: a payload and its topic, the command topic unless said.
struct Sent {
  Sent(std::string p) : topic(kCommands), payload(std::move(p)) {}  // NOLINT: a command
  Sent(std::string t, std::string p) : topic(std::move(t)), payload(std::move(p)) {}
  std::string topic, payload;
};
std::string drive(int val, const Head& head = {}) { return support::drive_command(1, val, head); }
Sent estop(const Head& head) { return {kControl + "estop", support::control_request(head)}; }
Sent rearm_of(uint32_t latch, const Head& head) { return {kControl + "rearm", support::rearm_request(latch, head)}; }

// What a sender learns from the time handshake: the unit's clock minus its own, and the epoch.
struct Learned {
  int64_t offset_ms = 0;
  std::string epoch;
};

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher.subscribe(kStatus);
    watcher.subscribe(kReplies + "#");
  }

  // Starts the unit (car 0101), waits for its "online" status and for its subscription (a first
  // unstamped command that moves the throttle), then for the rest.
  void start(std::map<std::string, std::string> env = {}) {
    support::write_file(dir.file("Deviceld.txt"), kId + "\n");
    trace_file = dir.file("trace.vcd");
    for (const auto& setting : broker.unit_env()) env.insert(setting);
    env.emplace("RCUNIT_SIM_TRACE", trace_file);
    unit = std::make_unique<support::Unit>(dir.path() + "/", env);
    ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"status\":\"online\""); }, 40s)) << unit->err();
    ASSERT_TRUE(support::wait_until(
        [&] {
          app.publish(kCommands, drive(50));
          return support::wait_until([&] { return last("pwm21") == kSlow; }, 300ms);
        },
        20s, 0ms))
        << unit->err();
    ASSERT_TRUE(at_rest());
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
  size_t throttle_changes() { return changes("pwm21").size(); }
  // The throttle's values from its change number `from` on.
  std::vector<long> throttle_since(size_t from) {
    std::vector<long> out;
    auto c = changes("pwm21");
    for (size_t i = from; i < c.size(); ++i) out.push_back(c[i].value);
    return out;
  }
  bool comes(long value, size_t from) {
    return support::wait_until([&] {
      for (long v : throttle_since(from))
        if (v == value) return true;
      return false;
    });
  }
  // The watchdog rests the throttle half a second after the last command.
  bool at_rest() { return support::wait_until([&] { return last("pwm21") == kRest; }); }

  std::string last_status() {
    auto s = watcher.messages_on(kStatus);
    return s.empty() ? "" : s.back().payload;
  }
  // The identity of the latch in force, once the status shows one other than `not_this`.
  uint32_t latch_shown(uint32_t not_this = 0) {
    uint32_t id = 0;
    EXPECT_TRUE(support::wait_until([&] {
      id = support::status_latch(last_status());
      return id != 0 && id != not_this && has(last_status(), "\"estop\":true");
    })) << last_status();
    return id;
  }

  // Sends with a response topic of its own; the one reply, "" when none came.
  std::string ask(const Sent& sent) {
    std::string topic = kReplies + "ask" + std::to_string(asked++);
    app.publish_v5(sent.topic, sent.payload, {topic, "c"});
    if (!support::wait_until([&] { return !watcher.messages_on(topic).empty(); }, 15s)) return "";
    return watcher.messages_on(topic).front().payload;
  }
  // Sends each with replies to one topic of its own, numbered in the correlation data.
  std::string send_numbered(const Sent& sent, int n, std::chrono::milliseconds every = 0ms) {
    std::string topic = kReplies + "batch" + std::to_string(asked++);
    for (int i = 0; i < n; ++i) {
      app.publish_v5(sent.topic, sent.payload, {topic, std::to_string(i)});
      if (every > 0ms) std::this_thread::sleep_for(every);
    }
    return topic;
  }
  // The replies on a topic by their number, once there are `n` (fewer when they did not come).
  std::map<int, std::string> replies(const std::string& topic, int n) {
    support::wait_until([&] { return watcher.messages_on(topic).size() >= static_cast<size_t>(n); }, 30s);
    std::map<int, std::string> out;
    for (const Message& m : watcher.messages_on(topic)) out[std::stoi(m.correlation)] = m.payload;
    return out;
  }

  // The time handshake of a sender whose clock is off the test's by `clock_off_ms`.
  Learned handshake(const std::string& driver, int64_t clock_off_ms = 0) {
    std::string topic = kReplies + "time" + std::to_string(asked++);
    int64_t t0 = epoch_ms() + clock_off_ms;
    app.publish_v5(kControl + "time",
                   support::control_request(Head().driver(driver), ",\"body\":{\"t0\":" + std::to_string(t0) + "}"),
                   {topic, "t"});
    Learned learned;
    if (!support::wait_until([&] { return !watcher.messages_on(topic).empty(); }, 15s)) {
      ADD_FAILURE() << "no reply to the time request";
      return learned;
    }
    Message m = watcher.messages_on(topic).front();
    // The sender's clock when the reply arrived.
    int64_t t3 = epoch_ms() + clock_off_ms - (support::monotonic_ns() - m.arrived_ns) / 1000000;
    EXPECT_TRUE(has(m.payload, R"({"result":"applied","code":0,)")) << m.payload;
    EXPECT_EQ(number_of(m.payload, "t0"), t0) << m.payload;
    EXPECT_EQ(number_of(m.payload, "tolerance_ms"), 250) << m.payload;
    learned.offset_ms = ((number_of(m.payload, "t1") - t0) + (number_of(m.payload, "t2") - t3)) / 2;
    learned.epoch = text_of(m.payload, "epoch");
    EXPECT_TRUE(std::regex_match(learned.epoch, std::regex("[0-9a-f]{16}"))) << m.payload;
    return learned;
  }
  // A head stamped on the unit's clock as the handshake taught it.
  Head on_unit_clock(const Learned& l, const std::string& driver, int64_t clock_off_ms = 0) {
    return Head().ts(epoch_ms() + clock_off_ms + l.offset_ms).ttl(500).seq(seq++).driver(driver).epoch(l.epoch);
  }
  // A head stamped on the test's clock (one that NTP keeps), numbered.
  Head stamped(const std::string& driver, int64_t ttl_ms = 500) {
    return Head().ts(epoch_ms()).ttl(static_cast<double>(ttl_ms)).seq(seq++).driver(driver);
  }

  std::string last_line_with(const std::string& part) {
    std::string found;
    for (const std::string& l : support::log_lines(dir.path()))
      if (has(l, part)) found = l;
    return found;
  }
  int log_lines_with(const std::string& part) {
    int n = 0;
    for (const std::string& l : support::log_lines(dir.path())) n += has(l, part);
    return n;
  }

  support::TempDir dir;
  support::Broker broker;
  MqttClient watcher{broker};
  MqttClient app{broker};
  std::unique_ptr<support::Unit> unit;
  std::string trace_file;
  int asked = 0;
  int64_t seq = 1;
};

// ---------------------------------------------------------------------------------------------
// The unit frozen

// Twenty stamped commands (ttl 500 ms) sent in the first second of a 3 s freeze: when the unit
// runs again every one of them is older than its time to live on the unit's clock, whether its
// sender is new to the unit or drove it just before.
TEST_F(Clock, StampedCommandsSentWhileTheUnitWasFrozenAreStale) {
  // No hold between the cases: each sender may drive at once.
  start({{"RCUNIT_DRIVER_HOLD_MS", "1"}});
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* driver;
    bool drove_before;
  } cases[] = {{"newcomer", false}, {"regular", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    if (c.drove_before) {
      size_t from = throttle_changes();
      EXPECT_EQ(code_of(ask(drive(50, stamped(c.driver)))), 0);
      ASSERT_TRUE(comes(kSlow, from));
      ASSERT_TRUE(at_rest());
    }
    size_t frozen_from = throttle_changes();
    auto frozen_at = std::chrono::steady_clock::now();
    unit->signal(SIGSTOP);
    ASSERT_TRUE(support::wait_until([&] { return support::process_stopped(unit->pid()); }));
    std::string topic = kReplies + std::string("frozen-") + c.driver;
    for (int i = 0; i < 20; ++i) {
      app.publish_v5(kCommands, drive(200, stamped(c.driver)), {topic, std::to_string(i)});
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_until(frozen_at + 3s);
    unit->signal(SIGCONT);

    auto got = replies(topic, 20);
    EXPECT_EQ(got.size(), 20u);
    for (const auto& [n, reply] : got)
      EXPECT_TRUE(has(reply, R"({"result":"dropped","code":22,"reason":"Command dropped: stale, )")) << n << ": " << reply;
    EXPECT_EQ(throttle_since(frozen_from), std::vector<long>{}) << "a command sent while the unit was frozen moved it";

    size_t fresh_from = throttle_changes();
    EXPECT_EQ(code_of(ask(drive(120, stamped(c.driver)))), 0);
    EXPECT_TRUE(comes(kMiddle, fresh_from)) << "a fresh command after the freeze did not drive";
    ASSERT_TRUE(at_rest());
  }
  for (long v : throttle_since(0)) EXPECT_NE(v, kFast) << "a command sent while the unit was frozen moved it";
}

// Unstamped commands cannot be told from fresh ones: those read after the unit did not run are
// dropped until what waited for it is drained.
TEST_F(Clock, UnstampedCommandsReadAfterAFreezeAreDroppedUntilWhatWaitedIsDrained) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  size_t frozen_from = throttle_changes();
  auto frozen_at = std::chrono::steady_clock::now();
  unit->signal(SIGSTOP);
  ASSERT_TRUE(support::wait_until([&] { return support::process_stopped(unit->pid()); }));
  // A console's 20 commands a second, through the freeze.
  std::string topic = send_numbered(drive(200), 50, 40ms);
  std::this_thread::sleep_until(frozen_at + 3s);
  unit->signal(SIGCONT);

  auto got = replies(topic, 50);
  EXPECT_EQ(got.size(), 50u);
  for (const auto& [n, reply] : got)
    EXPECT_EQ(reply,
              R"x({"result":"dropped","code":29,"reason":"Command dropped: no ts, and read after the unit did not run for a while (it may be old)"})x")
        << n;
  std::smatch away;
  std::string line = last_line_with("[WARN] The unit did not run for ");
  ASSERT_TRUE(std::regex_search(line, away,
                                std::regex(R"re(The unit did not run for (\d+) ms \((.*)\): )re"
                                           "unstamped commands read until what waited is drained are dropped$")))
      << line;
  EXPECT_GT(std::stoll(away[1]), 1000) << "a stall shorter than command_ttl_ms: " << line;
  ASSERT_TRUE(support::wait_until([&] {
    return support::log_has(dir.path(), "INFO", "What waited for the unit is drained: unstamped commands are taken again");
  }, 20s));
  EXPECT_EQ(throttle_since(frozen_from), std::vector<long>{}) << "a command sent while the unit was frozen moved it";

  EXPECT_EQ(ask(drive(120)), R"({"result":"applied","code":0})");
  EXPECT_TRUE(comes(kMiddle, frozen_from)) << "an unstamped command after the drain did not drive";
  EXPECT_EQ(log_lines_with("[WARN] The unit did not run for "), 1);
}

// ---------------------------------------------------------------------------------------------
// A sender whose clock is off, and the time handshake

TEST_F(Clock, ASenderAnHourAheadIsRefusedUntilItHandshakes) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int64_t kAhead = 3600000;
  const std::string driver = "console-ahead";
  size_t from = throttle_changes();
  std::string first = ask(drive(200, Head().ts(epoch_ms() + kAhead).ttl(500).seq(seq++).driver(driver)));
  EXPECT_EQ(code_of(first), 27) << first;
  EXPECT_TRUE(has(first, R"({"result":"refused","code":27,"reason":"Command refused: clock not synchronised, )")) << first;

  Learned learned = handshake(driver, kAhead);
  // Loose: the round trip on loopback is short, and the tolerance judges the rest.
  EXPECT_NEAR(static_cast<double>(learned.offset_ms), -kAhead, 5000.0);
  EXPECT_EQ(code_of(ask(drive(200, on_unit_clock(learned, driver, kAhead)))), 0);
  EXPECT_TRUE(comes(kFast, from)) << "not obeyed after the handshake";
  ASSERT_TRUE(at_rest());

  std::string other = learned.epoch;
  other[0] = other[0] == '0' ? '1' : '0';
  auto learned_stamp = [&](int64_t moved_ms) {
    return Head().ts(epoch_ms() + kAhead + learned.offset_ms + moved_ms).ttl(500).seq(seq++).driver(driver);
  };
  struct Case {
    const char* name;
    Head head;
    int code;
  } cases[] = {
      {"another epoch", learned_stamp(0).epoch(other), 28},
      {"ahead of the unit's clock with its epoch", learned_stamp(5000).epoch(learned.epoch), 26},
      {"older than its time to live with its epoch", learned_stamp(-5000).epoch(learned.epoch), 22},
      {"on the sender's own clock again", Head().ts(epoch_ms() + kAhead).ttl(500).seq(seq++).driver(driver), 27},
  };
  size_t refused_from = throttle_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = ask(drive(120, c.head));
    EXPECT_EQ(code_of(reply), c.code) << reply;
  }
  EXPECT_EQ(throttle_since(refused_from), std::vector<long>{}) << "a refused command moved the throttle";
  EXPECT_EQ(log_lines_with("[WARN] Command refused: head.epoch is not the unit's clock's present epoch " + learned.epoch +
                           ": handshake again"),
            1);
  EXPECT_EQ(code_of(ask(drive(120, on_unit_clock(learned, driver, kAhead)))), 0);
  EXPECT_TRUE(comes(kMiddle, refused_from));
}

// ---------------------------------------------------------------------------------------------
// Steps of the unit's wall clock

// The environment that puts libfaketime around the program, its offset read from `file` at every
// call while the monotonic and boot-time clocks run true.
std::map<std::string, std::string> faked_clock(const std::string& file) {
  const char* asan = getenv("ASAN_OPTIONS");
  const char* preload = getenv("LD_PRELOAD");
  return {
      {"LD_PRELOAD", kFaketime + (preload && *preload ? std::string(":") + preload : "")},
      {"FAKETIME_TIMESTAMP_FILE", file},
      {"FAKETIME_NO_CACHE", "1"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
      // The sanitizer's runtime wants to come first among the libraries; here it comes second.
      {"ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"},
  };
}

TEST_F(Clock, AStepOfTheUnitsClockEndsItsEpochAndOneHandshakeMendsIt) {
  if (!support::exists(kFaketime)) GTEST_SKIP() << kFaketime << " is absent: install the package faketime";
  const std::string offset_file = dir.file("faketime");
  // Replaced whole: libfaketime reads the file at every call and must never see half of it.
  auto set_offset = [&](const std::string& text) {
    support::write_file(offset_file + ".part", text + "\n");
    ASSERT_EQ(rename((offset_file + ".part").c_str(), offset_file.c_str()), 0) << strerror(errno);
  };
  set_offset("+0");
  start(faked_clock(offset_file));
  ASSERT_FALSE(HasFatalFailure());
  const std::string driver = "console-1";
  Learned learned = handshake(driver);
  EXPECT_NEAR(static_cast<double>(learned.offset_ms), 0.0, 5000.0);
  size_t from = throttle_changes();
  EXPECT_EQ(code_of(ask(drive(50, on_unit_clock(learned, driver)))), 0);
  ASSERT_TRUE(comes(kSlow, from));

  struct Case {
    const char* offset;  // of the unit's wall clock from the true one, in seconds
    int64_t step_ms;     // from the offset before
  } cases[] = {{"-600", -600000}, {"+3000", 3600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the unit's clock stepped to ") + c.offset + " s");
    ASSERT_TRUE(at_rest());
    int steps = log_lines_with("The unit's clock stepped by ");
    size_t step_from = throttle_changes();
    // Sent before the step, read after it, both fresh but for the step: one stamped on the unit's
    // clock with its epoch, one without an epoch from a sender whose clock agreed with the unit's.
    unit->signal(SIGSTOP);
    ASSERT_TRUE(support::wait_until([&] { return support::process_stopped(unit->pid()); }));
    Head with_epoch = on_unit_clock(learned, driver).ttl(60000);
    Head own_clock = Head().ts(epoch_ms() + learned.offset_ms).ttl(60000).seq(seq++).driver(driver);
    std::string before = send_numbered(drive(200, with_epoch), 1);
    std::string before_own = send_numbered(drive(200, own_clock), 1);
    ASSERT_TRUE(app.sync());
    set_offset(c.offset);
    unit->signal(SIGCONT);

    std::string reply = replies(before, 1)[0];
    EXPECT_TRUE(has(reply, R"({"result":"refused","code":28,"reason":"Command refused: head.epoch is not the unit's clock's present epoch )"))
        << reply;
    reply = replies(before_own, 1)[0];
    EXPECT_EQ(code_of(reply), 27) << reply;
    ASSERT_TRUE(support::wait_until([&] { return log_lines_with("The unit's clock stepped by ") > steps; }))
        << "the step was not logged";
    std::smatch m;
    std::string line = last_line_with("The unit's clock stepped by ");
    ASSERT_TRUE(std::regex_search(line, m,
                                  std::regex(R"(\[WARN\] The unit's clock stepped by ([+-]\d+) ms: its epoch is now )"
                                             R"(([0-9a-f]{16}); senders that stamp on it handshake again$)")))
        << line;
    EXPECT_NEAR(std::stod(m[1]), static_cast<double>(c.step_ms), 1000.0) << line;
    EXPECT_EQ(log_lines_with("The unit's clock stepped by "), steps + 1) << "one step logged more than once";
    std::string new_epoch = m[2];
    EXPECT_NE(new_epoch, learned.epoch);

    // Sent after the step, on the clock as it was learned.
    reply = ask(drive(200, on_unit_clock(learned, driver)));
    EXPECT_EQ(code_of(reply), 28) << reply;
    EXPECT_EQ(throttle_since(step_from), std::vector<long>{}) << "a command stamped before the step moved the throttle";

    Learned again = handshake(driver);
    EXPECT_EQ(again.epoch, new_epoch);
    EXPECT_NEAR(static_cast<double>(again.offset_ms), learned.offset_ms + static_cast<double>(c.step_ms), 5000.0);
    learned = again;
    EXPECT_EQ(code_of(ask(drive(120, on_unit_clock(learned, driver)))), 0);
    EXPECT_TRUE(comes(kMiddle, step_from)) << "not obeyed after the new handshake";
  }
  for (long v : throttle_since(0)) EXPECT_NE(v, kFast) << "a command stamped before a step moved the throttle";
}

// ---------------------------------------------------------------------------------------------
// Re-arms that come late

// Operator a drives and holds the unit; operator b stops it. A re-arm and a drive that a sent
// before b's stop, held on the way and delivered after it, clear nothing and move nothing: the
// re-arm names a latch that is not b's.
TEST_F(Clock, ARearmSentBeforeAnotherOperatorsStopIsRefusedWhenItArrivesAfter) {
  start({{"RCUNIT_DRIVER_HOLD_MS", "600000"}});
  ASSERT_FALSE(HasFatalFailure());
  auto a = [&] { return stamped("operator-a", 30000); };
  struct Case {
    const char* name;
    bool latched_when_sent;  // by a's own stop, whose latch the re-arm names; else it names none
  } cases[] = {{"naming the latch in force when it was sent", true}, {"naming no latch, sent while none held", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = throttle_changes();
    EXPECT_EQ(code_of(ask(drive(50, a()))), 0);
    ASSERT_TRUE(comes(kSlow, from));
    if (c.latched_when_sent) {
      EXPECT_EQ(code_of(ask(estop(Head().driver("operator-a")))), 0);
    }
    const Sent late_rearm = c.latched_when_sent ? rearm_of(latch_shown(), a())
                                                : Sent{kControl + "rearm", support::control_request(a())};
    // Held on the way, as a slow link would hold them; their stamps say when they were sent.
    const Sent late_drive = drive(200, a());

    EXPECT_EQ(ask(estop(Head().driver("operator-b"))), R"({"result":"applied","code":0})");
    latch_shown();
    size_t stopped_from = throttle_changes();
    std::string reply = ask(late_rearm);
    EXPECT_TRUE(has(reply, R"({"result":"refused","code":47,"reason":"Re-arm refused: )")) << reply;
    reply = ask(late_drive);
    EXPECT_TRUE(has(reply, R"({"result":"refused","code":40,"reason":"emergency stop latched")")) << reply;
    EXPECT_TRUE(support::wait_until([&] { return has(last_status(), "\"estop\":true"); })) << last_status();
    EXPECT_TRUE(support::exists(dir.file("estop.latch")));
    EXPECT_EQ(throttle_since(stopped_from), std::vector<long>{}) << "moved after operator b's stop";

    // Operator a, who holds the unit, re-arms the latch the status shows.
    if (has(last_status(), "\"estop\":true")) ask(rearm_of(support::status_latch(last_status()), a()));
    ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"estop\":false"); })) << last_status();
    ASSERT_TRUE(at_rest());
  }
}

// A sender's record of its seq numbers goes once 256 others are newer: a re-arm replayed after
// that passes the seq check, and the latch it names is what refuses it.
TEST_F(Clock, ARearmReplayedAfterItsSendersRecordWentIsRefused) {
  start({{"RCUNIT_DRIVER_HOLD_MS", "600000"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string a = "operator-a";
  struct Case {
    const char* name;
    bool stamped;  // with a time to live longer than the whole case
  } cases[] = {{"numbered, unstamped", false}, {"numbered and stamped", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = [&] { return c.stamped ? stamped(a, 600000) : Head().seq(seq++).driver(a); };
    EXPECT_EQ(code_of(ask(estop(Head().driver("operator-b")))), 0);
    uint32_t first = latch_shown();
    const Sent recorded = rearm_of(first, head());
    EXPECT_EQ(code_of(ask(recorded)), 0);
    ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"estop\":false"); })) << last_status();
    size_t from = throttle_changes();
    EXPECT_EQ(code_of(ask(drive(50, head()))), 0);
    ASSERT_TRUE(comes(kSlow, from));

    EXPECT_EQ(code_of(ask(estop(Head().driver("operator-b")))), 0);
    uint32_t second = latch_shown(first);
    EXPECT_NE(second, first);
    size_t latched_from = throttle_changes();
    std::string reply = ask(recorded);
    EXPECT_TRUE(has(reply, R"({"result":"dropped","code":23,)")) << "while its record stands: " << reply;

    std::string others = kReplies + "others" + std::to_string(round++);
    for (int i = 0; i < 300; ++i) {
      app.publish_v5(kCommands, drive(200, stamped("driver-" + std::to_string(round) + "-" + std::to_string(i), 30000)),
                     {others, std::to_string(i)});
    }
    auto got = replies(others, 300);
    ASSERT_EQ(got.size(), 300u);
    for (const auto& [n, r] : got) EXPECT_EQ(code_of(r), 40) << n << ": " << r;

    reply = ask(recorded);
    EXPECT_TRUE(has(reply, R"({"result":"refused","code":47,"reason":"Re-arm refused: it names latch )" +
                               std::to_string(first) + ", the latch in force is " + std::to_string(second)))
        << reply;
    EXPECT_EQ(code_of(ask(drive(200, head()))), 40);
    // Nor may operator b, who latched it, re-arm it while a holds the unit.
    EXPECT_EQ(ask(rearm_of(second, Head().driver("operator-b"))),
              R"({"result":"refused","code":46,"reason":"Re-arm refused: the unit is held by driver operator-a"})");
    EXPECT_TRUE(has(last_status(), "\"estop\":true")) << last_status();
    EXPECT_EQ(support::status_latch(last_status()), second);
    EXPECT_EQ(throttle_since(latched_from), std::vector<long>{}) << "moved while latched";

    EXPECT_EQ(code_of(ask(rearm_of(second, head()))), 0);
    ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"estop\":false"); })) << last_status();
    ASSERT_TRUE(at_rest());
  }
}

}  // namespace
