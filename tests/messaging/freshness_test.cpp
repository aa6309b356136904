// Stale and reordered commands, judged on explicit clock readings.
#include <gtest/gtest.h>

#include "messaging/freshness.h"

namespace {

constexpr int64_t kTtl = 1000;
// Allowed on both sides: with kTtl a command is fresh up to 1000 + 250 = 1250 ms old and up to 250
// ms ahead.
constexpr int64_t kTolerance = 250;

// Judged on the unit's clock at `now`, with or without an epoch (current or not).
Freshness judge(int64_t now, int64_t ts, int64_t ttl = kTtl, const char* epoch = nullptr) {
  Stamp s;
  s.ts_ms = ts;
  s.ttl_ms = ttl;
  // A null epoch sets neither flag, "current" sets both, and any other text gives an epoch that is
  // not current.
  s.has_epoch = epoch != nullptr;
  s.epoch_current = epoch && std::string(epoch) == "current";
  int64_t age = 0;
  return freshness_judge(s, now, kTolerance, age);
}

// The last number of each sender is kept outside the test, so it is cleared before each one.
// Stamps are judged without such a record and need no fixture.
class Senders : public ::testing::Test {
 protected:
  void SetUp() override { freshness_reset(); }
};

TEST(Stamps, AreJudgedOnTheUnitsClockAlone) {
  const int64_t now = 1798000000000;  // the unit's clock: milliseconds since 1970
  // The tolerance adds to the command's own time to live: 700 ms old is stale at 400 + 250 = 650.
  // Without an epoch, a stamp too far ahead, or more than 60000 ms past its limit, means the
  // clocks disagree; with the current epoch the same stamps are ahead or stale. A different epoch
  // decides even for a stamp sent just now.
  struct Case {
    const char* what;
    int64_t ts, ttl;
    const char* epoch;
    Freshness want;
  } cases[] = {
      {"just sent", now, kTtl, nullptr, Freshness::kFresh},
      {"its time to live and the tolerance old", now - kTtl - kTolerance, kTtl, nullptr, Freshness::kFresh},
      {"1 ms older", now - kTtl - kTolerance - 1, kTtl, nullptr, Freshness::kStale},
      {"a time to live of its own", now - 700, 400, nullptr, Freshness::kStale},
      {"within the tolerance ahead", now + kTolerance, kTtl, nullptr, Freshness::kFresh},
      {"ahead without an epoch", now + kTolerance + 1, kTtl, nullptr, Freshness::kNotSynchronised},
      {"an hour ahead without an epoch", now + 3600000, kTtl, nullptr, Freshness::kNotSynchronised},
      {"ahead with the epoch", now + kTolerance + 1, kTtl, "current", Freshness::kAhead},
      {"a minute old without an epoch: still a delay", now - 60000 - kTtl - kTolerance, kTtl, nullptr, Freshness::kStale},
      {"more than a minute old without an epoch", now - 60001 - kTtl - kTolerance, kTtl, nullptr,
       Freshness::kNotSynchronised},
      {"more than a minute old with the epoch", now - 600000, kTtl, "current", Freshness::kStale},
      {"fresh but from another epoch", now, kTtl, "earlier", Freshness::kOtherEpoch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(judge(now, c.ts, c.ttl, c.epoch), c.want);
  }
}

// What arrives first teaches nothing: a late batch from a sender never seen is as old as it is.
TEST(Stamps, ALateBatchIsStaleFromItsFirstCommand) {
  // The limit is 500 + 250 = 750 ms. The first command is 5000 ms old and the last 5019 - 1900 =
  // 3119 ms, so all 20 are stale. The 10 ms old command after them is fresh, so the stale ones
  // leave nothing behind.
  const int64_t resumed = 1798000005000;
  for (int i = 0; i < 20; ++i) {
    int64_t sent = resumed - 5000 + i * 100;
    EXPECT_EQ(judge(resumed + i, sent, 500), Freshness::kStale) << i;
  }
  EXPECT_EQ(judge(resumed + 30, resumed + 20, 500), Freshness::kFresh);
}

// The steps share one record and depend on their order. A number a little below the last, 4 after
// 6, is a repeat, but 3 after 2000000000 is a restart. The restart also resets the record, or the
// 4 that follows would not be in order.
TEST_F(Senders, SequenceNumbersRunUpwardPerSender) {
  struct Step {
    const char* who;
    int64_t seq;
    Order want;
  } steps[] = {
      {"a", 5, Order::kInOrder},          {"a", 6, Order::kInOrder},  {"a", 6, Order::kRepeat},
      {"a", 4, Order::kRepeat},           {"b", 1, Order::kInOrder},  // b counts on its own
      {"a", 100, Order::kInOrder},        {"a", 2000000000, Order::kInOrder},
      {"a", 3, Order::kRestarted},        // far below: the sender started over
      {"a", 4, Order::kInOrder},          {"b", 0, Order::kRepeat},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.who) + " " + std::to_string(s.seq));
    int64_t last = 0;
    EXPECT_EQ(order_judge(s.who, s.seq, last), s.want);
  }
}

TEST_F(Senders, ManyNamesKeepTheRecordsBounded) {
  for (int i = 0; i < 10000; ++i) {
    int64_t last = 0;
    EXPECT_EQ(order_judge("driver" + std::to_string(i), 1, last), Order::kInOrder);
  }
  // The same number 1 tells the two apart below: a sender still on record repeats it, a forgotten
  // one starts with it.
  EXPECT_EQ(freshness_senders(), 256u);
  // The most recent ones are kept; the first went and its sender counts as new.
  int64_t last = 0;
  EXPECT_EQ(order_judge("driver9999", 1, last), Order::kRepeat);
  EXPECT_EQ(order_judge("driver0", 1, last), Order::kInOrder);
}

TEST(DriverNames, ShortPrintableTextsOnly) {
  EXPECT_EQ(driver_name_problem("console-1"), "");
  // Nine bytes, all above 0x7f. They are negative where char is signed, so a plain comparison with
  // 0x20 would take them for control characters.
  EXPECT_EQ(driver_name_problem("操作员"), "");
  // The limit counts bytes, not characters, and 64 itself is allowed.
  EXPECT_EQ(driver_name_problem(std::string(64, 'x').c_str()), "");
  EXPECT_EQ(driver_name_problem(std::string(65, 'x').c_str()), "is longer than 64 bytes");
  EXPECT_EQ(driver_name_problem(""), "is empty");
  EXPECT_EQ(driver_name_problem("a\nb"), "holds a control character");
  EXPECT_EQ(driver_name_problem("a\x7f"), "holds a control character");
}

}  // namespace
