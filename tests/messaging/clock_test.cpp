// The unit's clock and its epoch, the window after a stall, and the judgement of stamps, the
// time handshake and re-arms on that clock, with the clocks injected.
#include <gtest/gtest.h>

#include <regex>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "board/sim.h"
#include "logging/log.h"
#include "identity/judg.h"
#include "messaging/control.h"
#include "messaging/freshness.h"
#include "messaging/guards.h"
#include "messaging/link.h"
#include "messaging/stall.h"
#include "messaging/unit_clock.h"
#include "settings/settings.h"
#include "support.h"

namespace {

// The injected clocks: the wall clock and the boot-time clock, in milliseconds.
ClockPair clocks{1798000000000, 5000};
ClockPair injected() { return clocks; }

class Clocked : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir.path());
    clocks = {1798000000000, 5000};
    unit_clock_source_set(injected);
    freshness_reset();
    stall_reset();
  }
  void TearDown() override {
    unit_clock_source_set(nullptr);
    stall_reset();
    my_log_close();
  }
  // Both clocks go on by `ms` (time passing; a suspension too, as the boot-time clock counts it).
  static void pass(int64_t ms) {
    clocks.wall_ms += ms;
    clocks.boot_ms += ms;
  }
  // A line of that level whose message begins so.
  bool logged(const std::string& level, const std::string& start) {
    for (const std::string& l : support::log_lines(dir.path()))
      if (l.find("[" + level + "] " + start) != std::string::npos) return true;
    return false;
  }
  support::TempDir dir;
};

TEST_F(Clocked, TheEpochChangesAtAStepAndOnlyThen) {
  std::string first = unit_clock_epoch();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(unit_clock_ms(), clocks.wall_ms);
  struct Step {
    const char* what;
    int64_t wall, boot;  // how far each clock moves
    bool stepped;
  } steps[] = {
      {"time passes", 60000, 60000, false},
      {"a slew within the step bound", kClockStepMs, 0, false},
      {"a suspension of an hour", 3600000, 3600000, false},
      {"the wall clock steps back 10 min", -600000, 0, true},
      {"the wall clock steps ahead an hour", 3600000, 10, true},
      {"time passes again", 1000, 1000, false},
  };
  std::string epoch = first;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clocks.wall_ms += s.wall;
    clocks.boot_ms += s.boot;
    EXPECT_EQ(unit_clock_check(), s.stepped);
    std::string now = unit_clock_epoch();
    EXPECT_EQ(now != epoch, s.stepped);
    epoch = now;
    // Within an epoch the unit's clock is the wall clock, to within the step bound.
    EXPECT_LE(std::llabs(unit_clock_ms() - clocks.wall_ms), kClockStepMs);
  }
  // The slew before it stays in the difference.
  EXPECT_TRUE(logged("WARN", "The unit's clock stepped by -599950 ms: its epoch is now"));
  EXPECT_TRUE(logged("WARN", "The unit's clock stepped by +3599990 ms"));
  // A new start: a new epoch, whatever the clocks say.
  unit_clock_reset();
  EXPECT_NE(unit_clock_epoch(), epoch);
}

// ---------------------------------------------------------------------------------------------
// The window after a stall

int barrier_mid = 41;
int barriers_sent = 0;
int send_barrier() {
  ++barriers_sent;
  return barrier_mid;
}

TEST_F(Clocked, AStallOpensTheWindowUntilTheBarrierIsAcknowledged) {
  barriers_sent = 0;
  stall_barrier_set(send_barrier);
  stall_tick(1000, 1000);
  stall_tick(1100, 1000);
  EXPECT_FALSE(stall_window(1150, 1000, false));
  // The watchdog's tick comes 3 s late: the unit was frozen.
  stall_tick(4200, 1000);
  EXPECT_TRUE(stall_window_open());
  EXPECT_EQ(barriers_sent, 1);
  EXPECT_TRUE(stall_window(4210, 1000, false));
  EXPECT_TRUE(stall_window(4220, 1000, true));  // an empty socket is not enough while a barrier is out
  stall_acknowledged(barrier_mid + 1);          // another publication's acknowledgement
  EXPECT_TRUE(stall_window(4230, 1000, false));
  stall_acknowledged(barrier_mid);
  EXPECT_FALSE(stall_window(4240, 1000, false));
  EXPECT_TRUE(logged("WARN", "The unit did not run for 3100 ms (it was stalled)"));
  EXPECT_TRUE(logged("INFO", "What waited for the unit is drained"));
  stall_barrier_set(nullptr);
}

// The reader may run before the watchdog after a freeze: it sees the old heartbeat itself.
TEST_F(Clocked, TheReaderSeesAStallBeforeTheWatchdogDoes) {
  stall_barrier_set(nullptr);
  stall_tick(1000, 1000);
  EXPECT_TRUE(stall_window(3500, 1000, false));
  // Without a barrier the window ends with the socket drained (this message was still read late).
  EXPECT_TRUE(stall_window(3510, 1000, true));
  EXPECT_FALSE(stall_window(3520, 1000, true));
  // A new connection ends it too.
  stall_tick(9000, 1000);
  EXPECT_TRUE(stall_window_open());
  stall_connected();
  EXPECT_FALSE(stall_window_open());
}

// ---------------------------------------------------------------------------------------------
// The guards on the unit's clock

TEST_F(Clocked, StampsAreJudgedOnTheUnitsClock) {
  const int64_t now = clocks.wall_ms;
  const std::string epoch = unit_clock_epoch();
  struct Case {
    const char* what;
    int64_t ts;
    const char* epoch;  // nullptr: none; "": the present one
    bool after_stall;
    int code;  // 0: passes
  } cases[] = {
      {"fresh", now - 100, nullptr, false, 0},
      {"stale", now - 1251, nullptr, false, kAckStale},
      {"an hour ahead, no epoch", now + 3600000, nullptr, false, kAckNotSynchronised},
      {"ten minutes behind, no epoch", now - 600000, nullptr, false, kAckNotSynchronised},
      {"ahead on the unit's clock", now + 1000, "", false, kAckClockAhead},
      {"ten minutes behind on the unit's clock", now - 600000, "", false, kAckStale},
      {"fresh on the unit's clock", now, "", false, 0},
      {"another epoch", now, "00000000000000aa", false, kAckHandshake},
      {"stamped, after a stall", now - 100, nullptr, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guards g;
    g.has_ts = true;
    g.ts = c.ts;
    if (c.epoch) {
      g.has_epoch = true;
      g.epoch = *c.epoch ? c.epoch : epoch;
    }
    Reply refusal;
    EXPECT_EQ(guards_pass(g, true, c.after_stall, refusal), c.code == 0) << refusal.reason;
    if (c.code) {
      EXPECT_EQ(refusal.code, c.code) << refusal.reason;
    }
  }
  Guards unstamped;
  Reply refusal;
  EXPECT_TRUE(guards_pass(unstamped, true, false, refusal));
  EXPECT_FALSE(guards_pass(unstamped, true, true, refusal));
  EXPECT_EQ(refusal.code, kAckAfterStall);
}

// A command accepted on arrival is judged again when applied: its deadline is on the unit's clock.
TEST_F(Clocked, ACommandsDeadlineIsItsStampPlusItsTimeToLiveAndTheTolerance) {
  Guards g;
  EXPECT_EQ(guards_fresh_until(g), INT64_MAX);
  g.has_ts = true;
  g.ts = 1000;
  EXPECT_EQ(guards_fresh_until(g), 1000 + g_settings.command_ttl_ms + g_settings.clock_tolerance_ms);
  g.has_ttl = true;
  g.ttl = 300;
  EXPECT_EQ(guards_fresh_until(g), 1000 + 300 + g_settings.clock_tolerance_ms);
}

// ---------------------------------------------------------------------------------------------
// The control requests: the time handshake and the re-arm's latch

class Requests : public Clocked {
 protected:
  void SetUp() override {
    Clocked::SetUp();
    g_settings.base_dir = dir.path() + "/";
    topics_name("AB0101CDEFGHIJ");
    mqtt_mark_start(std::chrono::steady_clock::now() - std::chrono::seconds(100));
    actuation_reset();
    actuation_start(*model_row_for("0101"));
  }
  void TearDown() override {
    actuation_reset();
    Clocked::TearDown();
  }
  static Reply request(const std::string& name, const std::string& payload, const Arrival& arrival = {}) {
    return control_receive(name, payload.data(), static_cast<int>(payload.size()), arrival, Early::kNo);
  }
  static const ReplyField* field(const Reply& r, const std::string& name) {
    for (const ReplyField& f : r.fields)
      if (f.name == name) return &f;
    return nullptr;
  }
};

TEST_F(Requests, TheTimeHandshakeAnswersTheUnitsClockAndEpoch) {
  Arrival arrival;
  arrival.read_at_ms = clocks.wall_ms;
  pass(3);
  Reply r = request("time", R"({"head":{"driver":"console-1"},"body":{"t0":123456}})", arrival);
  EXPECT_EQ(r.code, kAckApplied);
  ASSERT_NE(field(r, "t0"), nullptr);
  EXPECT_EQ(field(r, "t0")->number, 123456);
  EXPECT_EQ(field(r, "t1")->number, static_cast<double>(arrival.read_at_ms));
  EXPECT_EQ(field(r, "t2")->number, static_cast<double>(clocks.wall_ms));
  EXPECT_EQ(field(r, "epoch")->text, unit_clock_epoch());
  EXPECT_EQ(field(r, "tolerance_ms")->number, g_settings.clock_tolerance_ms);
  std::string text = ack_text(r.result, r.code, r.reason, -1, r.fields);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"result":"applied","code":0,"t0":123456,"t1":\d+,"t2":\d+,"epoch":"[0-9a-f]{16}","tolerance_ms":250\})")))
      << text;

  for (const char* bad : {R"({})", R"({"body":{"t0":"now"}})", R"({"body":{"t0":-1}})"}) {
    SCOPED_TRACE(bad);
    Reply refused = request("time", bad);
    EXPECT_EQ(refused.code, kAckBadItem);
    EXPECT_NE(refused.reason.find("body.t0"), std::string::npos) << refused.reason;
  }
}

TEST_F(Requests, ARearmClearsOnlyTheLatchItNames) {
  EXPECT_EQ(request("estop", R"({"head":{"driver":"bob"},"body":{"reason":"dog"}})").code, kAckApplied);
  LatchInfo latch = actuation_latch_info();
  EXPECT_EQ(latch.driver, "bob");
  EXPECT_EQ(latch.why, "dog");
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"", kAckOtherLatch},
      {R"(,"body":{"latch":)" + std::to_string(latch.id + 1) + "}", kAckOtherLatch},
      {R"(,"body":{"latch":"one"})", kAckBadItem},
      {R"(,"body":{"latch":)" + std::to_string(latch.id) + "}", kAckApplied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = request("rearm", "{\"head\":{}" + c.body + "}");
    EXPECT_EQ(r.code, c.code) << r.reason;
    EXPECT_EQ(actuation_latched() == LatchCause::kNone, c.code == kAckApplied);
  }
  EXPECT_TRUE(logged("WARN", "Re-arm refused: it names latch " + std::to_string(latch.id + 1) + ", the latch in force is " +
                                 std::to_string(latch.id)));
}

}  // namespace
