// Stale and reordered commands judged per sender, on explicit clock readings.
#include <gtest/gtest.h>

#include "messaging/freshness.h"

namespace {

constexpr int64_t kTtl = 1000;
constexpr int64_t kResync = 5000;

class Senders : public ::testing::Test {
 protected:
  Freshness judge(const std::string& who, int64_t now, int64_t ts, int64_t ttl = kTtl) {
    int64_t age = 0;
    return freshness_judge(who, now, ts, ttl, kResync, age);
  }
};

TEST_F(Senders, AnOffsetIsLearnedAndOnlyLateCommandsAreStale) {
  // The sender's clock is an hour ahead; deliveries take 5 to 30 ms.
  const int64_t off = 3600000;
  struct Step {
    int64_t now, sent;  // unit clock at arrival, sender clock at sending (without the offset)
    Freshness want;
  } steps[] = {
      {10000, 9990, Freshness::kFresh},   // learned from the first
      {10100, 10095, Freshness::kFresh},  // quicker: the smallest difference shrinks
      {10200, 10170, Freshness::kFresh},  // 25 ms slower than the quickest
      {10300, 9300, Freshness::kFresh},   // exactly its time to live late
      {10400, 9390, Freshness::kStale},   // 1 ms more
      {10500, 10490, Freshness::kFresh},  // fresh again between old ones
      {40000, 10000, Freshness::kStale},  // one that waited 30 s in a queue
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(judge("", s.now, s.sent + off), s.want);
  }
}

TEST_F(Senders, EachSenderHasItsOwnClock) {
  EXPECT_EQ(judge("a", 1000, 500000), Freshness::kFresh);
  EXPECT_EQ(judge("b", 1000, 1000), Freshness::kFresh);
  EXPECT_EQ(judge("a", 2000, 501000), Freshness::kFresh);
  EXPECT_EQ(judge("b", 3000, 1000), Freshness::kStale);  // b's command is 2 s late
  EXPECT_EQ(judge("a", 3000, 502000), Freshness::kFresh);
}

TEST_F(Senders, ATimeToLiveOfItsOwnCounts) {
  EXPECT_EQ(judge("", 1000, 1000), Freshness::kFresh);
  EXPECT_EQ(judge("", 2000, 1500, 400), Freshness::kStale);
  EXPECT_EQ(judge("", 2000, 1500, 600), Freshness::kFresh);
}

// A sender whose clock steps back 10 minutes: stale until its commands have kept coming stale
// for longer than the resync time, then learned afresh from the newest.
TEST_F(Senders, AClockThatStepsBackIsLearnedAfreshAfterTheResyncTime) {
  int64_t now = 1000;
  EXPECT_EQ(judge("", now, now), Freshness::kFresh);
  const int64_t back = 600000;
  int relearned_at = -1;
  for (int i = 1; i <= 70; ++i) {
    now += 100;
    Freshness f = judge("", now, now - back);
    if (f == Freshness::kRelearned) {
      relearned_at = i;
      break;
    }
    EXPECT_EQ(f, Freshness::kStale) << i;
  }
  // The first stale command at 100 ms, then more than 5 s of stale ones.
  EXPECT_EQ(relearned_at, 52);
  now += 100;
  EXPECT_EQ(judge("", now, now - back), Freshness::kFresh);
}

TEST_F(Senders, AShortBurstOfOldCommandsNeverRelearns) {
  EXPECT_EQ(judge("", 1000, 1000), Freshness::kFresh);
  // 187 commands queued during a partition arrive within 18 ms.
  for (int i = 0; i < 187; ++i) EXPECT_EQ(judge("", 40000 + i / 10, 5000 + i * 100), Freshness::kStale) << i;
  EXPECT_EQ(judge("", 40100, 40100), Freshness::kFresh);
}

TEST_F(Senders, StaleCommandsWithGapsLongerThanTheResyncTimeDoNotAddUp) {
  EXPECT_EQ(judge("", 1000, 1000), Freshness::kFresh);
  for (int64_t now = 10000; now < 60000; now += 6000) EXPECT_EQ(judge("", now, 0), Freshness::kStale) << now;
}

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
  // The most recent ones are kept.
  int64_t last = 0;
  EXPECT_EQ(order_judge("driver9999", 1, last), Order::kRepeat);
}

TEST(DriverNames, ShortPrintableTextsOnly) {
  EXPECT_EQ(driver_name_problem("console-1"), "");
  EXPECT_EQ(driver_name_problem("操作员"), "");
  EXPECT_EQ(driver_name_problem(std::string(64, 'x').c_str()), "");
  EXPECT_EQ(driver_name_problem(std::string(65, 'x').c_str()), "is longer than 64 bytes");
  EXPECT_EQ(driver_name_problem(""), "is empty");
  EXPECT_EQ(driver_name_problem("a\nb"), "holds a control character");
  EXPECT_EQ(driver_name_problem("a\x7f"), "holds a control character");
}

}  // namespace
