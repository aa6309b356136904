// The log's tail at a level, and the threshold set for a while.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "logging/levels.h"
#include "logging/log.h"
#include "logging/log_tail.h"
#include "logging/threshold.h"
#include "support.h"

namespace {

using namespace logging;

// The third line carries no level. The cases below list it at kDebug and drop it at kInfo,
// although the WARN line before it passes there, so it doesn't take over its neighbour's level.
const std::string kText =
    "2026-12-21 09:15:02.001 [DEBUG] one\n"
    "2026-12-21 09:15:02.002 [WARN] two\n"
    "a line that shows no level\n"
    "2026-12-21 09:15:02.003 [INFO] three \x01 control\n"
    "2026-12-21 09:15:02.004 [ERROR] four\n";

TEST(LogTail, TakesTheLastLinesOfTheLevelAndAboveOldestFirst) {
  struct Case {
    int level;
    size_t lines;
    std::vector<std::string> ends;
  } cases[] = {
      {kDebug, 50, {"one", "two", "no level", "control", "four"}},
      {kDebug, 2, {"control", "four"}},
      {kInfo, 50, {"two", "control", "four"}},
      {kWarn, 50, {"two", "four"}},
      {kError, 1, {"four"}},
      {kFatal, 50, {}},
  };
  // The count is applied after the level and keeps the newest lines: kDebug with 2 leaves
  // "control" and "four", still oldest first.
  for (const Case& c : cases) {
    auto got = log_tail_of(kText, c.level, c.lines);
    // ASSERT rather than EXPECT, as the loop below indexes c.ends by got's size and would run past
    // its end if the tail were longer.
    ASSERT_EQ(got.size(), c.ends.size()) << level_lower(c.level) << " " << c.lines;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].find(c.ends[i]), std::string::npos) << got[i];
  }
  // Escaped as the log's excerpts are.
  EXPECT_NE(log_tail_of(kText, kInfo, 50)[1].find("three \\x01 control"), std::string::npos);
}

TEST(LogTail, ReadsTheLogFile) {
  support::TempDir dir;
  support::write_file(dir.file("log.log"), kText);
  EXPECT_EQ(log_tail(dir.file("log.log"), kWarn, 50).size(), 2u);
  // A file that isn't there gives an empty tail, the same answer as a log without matching lines.
  EXPECT_TRUE(log_tail(dir.file("missing.log"), kWarn, 50).empty());
}

TEST(LogThreshold, StandsInForTheRulesLevelUntilItsTimeIsUp) {
  support::TempDir dir;
  support::start_logging(dir.path() + "/");
  my_zlog_debug("before");
  // The end is a point on the monotonic clock, 60 s ahead, so the threshold is surely in force for
  // the next two lines.
  log_threshold_set(kError, monotonic_ms() + 60000);
  my_zlog_warn("hidden warn");
  my_zlog_error("shown error");
  // A rule for one level alone keeps it.
  EXPECT_TRUE(threshold_selects('=', kDebug, kDebug, kError));
  // With '>' the threshold takes the place of the rule's own level: a debug line passes at kDebug
  // but not at kError.
  EXPECT_FALSE(threshold_selects('>', kDebug, kDebug, kError));
  EXPECT_TRUE(threshold_selects('*', 0, kDebug, kDebug));
  EXPECT_FALSE(log_threshold_expired(monotonic_ms()));
  // Asking with a time past the end also lifts the threshold. No real minute goes by, yet the
  // debug line after this call is written, so the two must stay in this order.
  EXPECT_TRUE(log_threshold_expired(monotonic_ms() + 60001));
  my_zlog_debug("after");
  my_log_flush();
  std::string dir_path = dir.path() + "/";
  EXPECT_TRUE(support::log_has(dir_path, "DEBUG", "before"));
  EXPECT_FALSE(support::log_has(dir_path, "WARN", "hidden warn"));
  EXPECT_TRUE(support::log_has(dir_path, "ERROR", "shown error"));
  EXPECT_TRUE(support::log_has(dir_path, "DEBUG", "after"));
}

}  // namespace
