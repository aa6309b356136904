// The pure parts of the diagnostics: the requests' bodies read by table, the cut at the bound,
// the round trip's percentile, and the answer as it is gathered from the modules' counts.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <regex>
#include <string>

#include "base/clock.h"
#include "base/counters.h"
#include "base/handles.h"
#include "logging/levels.h"
#include "logging/log.h"
#include "messaging/decode.h"
#include "messaging/diag.h"
#include "messaging/diag_fit.h"
#include "messaging/diag_request.h"
#include "messaging/link_rtt.h"
#include "settings/settings.h"
#include "support.h"

namespace {

// Pastes the body into the command's envelope unescaped, so the caller must pass valid JSON. That
// is also what lets a case send `[1]` where an object is expected.
ControlRequest decoded(const std::string& name, const std::string& body) {
  std::string payload = "{\"body\":" + body + "}";
  return control_decode(name, payload.data(), static_cast<int>(payload.size()), 65536);
}

// One row of the table. The name becomes the last part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct AskCase {
  const char* name;
  const char* request;  // diag, rates or log
  const char* body;
  bool good;
  const char* why_holds;  // a part of the reason, for a bad one
};

// Instantiated below as Requests/DiagBodies, a suite apart from the plain DiagBodies tests, so the
// two kinds do not clash over their fixture.
class DiagBodies : public ::testing::TestWithParam<AskCase> {};

TEST_P(DiagBodies, AreReadOrRefusedWithAReason) {
  const AskCase& c = GetParam();
  // The limit is a global setting read while a log request is decoded, so it is set first. With
  // 600, the row asking for 600 s passes and the one asking for 601 s is refused.
  g_settings.log_boost_max_s = 600;
  ControlRequest r = decoded(c.request, c.body);
  EXPECT_EQ(r.problem.found, !c.good) << r.problem.reply.reason;
  if (!c.good) {
    EXPECT_EQ(r.problem.reply.code, kAckBadRequest);
    // Only a fragment is looked for, so the wording around it may change. It has to name the field
    // or the value at fault, or a row could pass on a refusal for another reason.
    EXPECT_NE(r.problem.reply.reason.find(c.why_holds), std::string::npos) << r.problem.reply.reason;
  }
}

// Many rows sit in pairs on either side of a limit: 500 lines pass and 501 do not, a period of 1
// or 86400 s passes and 0 or 86401 does not. A rates request must ask for one thing, so both none
// and two are refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, DiagBodies,
    ::testing::Values(
        AskCase{"DiagAll", "diag", "{}", true, ""},
        AskCase{"DiagParts", "diag", R"({"parts":["counters","log"],"level":"warn","lines":500})", true, ""},
        AskCase{"DiagUnknownPart", "diag", R"({"parts":["counters","secrets"]})", false, "\"secrets\" is not a part"},
        AskCase{"DiagPartsNotAList", "diag", R"({"parts":"log"})", false, "body.parts"},
        AskCase{"DiagEmptyParts", "diag", R"({"parts":[]})", false, "body.parts"},
        AskCase{"DiagTooManyLines", "diag", R"({"lines":501})", false, "body.lines"},
        AskCase{"DiagNoLines", "diag", R"({"lines":0})", false, "body.lines"},
        AskCase{"DiagHalfALine", "diag", R"({"lines":2.5})", false, "body.lines"},
        AskCase{"DiagUnknownLevel", "diag", R"({"level":"verbose"})", false, "\"verbose\" is not a level"},
        AskCase{"RatesPeriod", "rates", R"({"report_period_s":1,"duration_s":86400})", true, ""},
        AskCase{"RatesPeriodDefaultDuration", "rates", R"({"report_period_s":86400})", true, ""},
        AskCase{"RatesNow", "rates", R"({"now":true})", true, ""},
        AskCase{"RatesReset", "rates", R"({"reset":true})", true, ""},
        AskCase{"RatesPeriodZero", "rates", R"({"report_period_s":0})", false, "body.report_period_s"},
        AskCase{"RatesPeriodTooLong", "rates", R"({"report_period_s":86401})", false, "body.report_period_s"},
        AskCase{"RatesDurationTooLong", "rates", R"({"report_period_s":5,"duration_s":86401})", false, "body.duration_s"},
        AskCase{"RatesNothing", "rates", "{}", false, "exactly one"},
        AskCase{"RatesTwo", "rates", R"({"now":true,"report_period_s":5})", false, "exactly one"},
        AskCase{"RatesNowNotABool", "rates", R"({"now":1})", false, "body.now"},
        AskCase{"LogLevel", "log", R"({"level":"debug","duration_s":600})", true, ""},
        AskCase{"LogLevelDefaultDuration", "log", R"({"level":"warn"})", true, ""},
        AskCase{"LogReset", "log", R"({"reset":true})", true, ""},
        AskCase{"LogTooLong", "log", R"({"level":"debug","duration_s":601})", false, "longer than log_boost_max_s"},
        AskCase{"LogUnknownLevel", "log", R"({"level":"trace"})", false, "\"trace\" is not a level"},
        AskCase{"LogLevelNotText", "log", R"({"level":3})", false, "not a text"},
        AskCase{"LogNothing", "log", "{}", false, "exactly one"},
        AskCase{"BodyNotAnObject", "rates", "[1]", false, "body is not an object"}),
    [](const ::testing::TestParamInfo<AskCase>& info) { return std::string(info.param.name); });

TEST(DiagBodies, KeepWhatTheyAsk) {
  ControlRequest d = decoded("diag", R"({"parts":["counters","log"],"level":"warn","lines":120})");
  EXPECT_EQ(d.kind, ControlRequest::Kind::kDiag);
  // The parts become a mask, one bit for each name in the list.
  EXPECT_EQ(d.diag.parts, static_cast<unsigned>(kPartCounters | kPartLog));
  EXPECT_EQ(d.diag.level, logging::kWarn);
  EXPECT_EQ(d.diag.lines, 120);
  ControlRequest all = decoded("diag", "{}");
  // A missing list asks for every part, while an empty list is refused in the table above.
  EXPECT_EQ(all.diag.parts, kAllParts);
  EXPECT_EQ(all.diag.lines, kTailDefault);
  ControlRequest rates = decoded("rates", R"({"report_period_s":7})");
  EXPECT_EQ(rates.rates.period_s, 7);
  EXPECT_EQ(rates.rates.duration_s, kRatesDefaultS);
  // A log request without a duration takes the configured limit, not a constant as rates does. 900
  // differs from the table's 600, so a value left from there would show.
  g_settings.log_boost_max_s = 900;
  ControlRequest log = decoded("log", R"({"level":"error"})");
  EXPECT_EQ(log.log.level, logging::kError);
  EXPECT_EQ(log.log.duration_s, 900);
}

// The text is copied into the returned string before the holder of cJSON's buffer goes out of
// scope.
std::string printed(const cJSON* item) {
  JsonText text(cJSON_PrintUnformatted(item));
  return text.get();
}

// A tree of `lines` log lines of `width` bytes and `faults` fault lines, beside a small part.
JsonHandle tree(int lines, int faults, size_t width) {
  // Whatever is added below belongs to the root, so the one handle covers the whole tree. Each
  // line begins with its index, as in "3:xxx", which lets a test tell which lines survived a cut.
  JsonHandle root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "code", 0);
  cJSON* counters = cJSON_AddObjectToObject(root.get(), "counters");
  cJSON_AddNumberToObject(counters, "rearms", 1);
  cJSON* log = cJSON_AddArrayToObject(cJSON_AddObjectToObject(root.get(), "log"), "lines");
  for (int i = 0; i < lines; ++i)
    cJSON_AddItemToArray(log, cJSON_CreateString((std::to_string(i) + ":" + std::string(width, 'x')).c_str()));
  cJSON* f = cJSON_AddArrayToObject(cJSON_AddObjectToObject(root.get(), "faults"), "lines");
  for (int i = 0; i < faults; ++i)
    cJSON_AddItemToArray(f, cJSON_CreateString((std::to_string(i) + ":" + std::string(width, 'y')).c_str()));
  return root;
}

// The order is the order of cutting: the log's lines go before the faults' lines. Each pair is the
// part and its array, and the two joined by a dot are the key under left_out, such as "log.lines".
const std::vector<CutList> kLists = {{"log", "lines"}, {"faults", "lines"}};

TEST(DiagBound, AnAnswerWithinItIsWholeAndSaysNothingOfACut) {
  JsonHandle root = tree(10, 3, 100);
  // Printed before the call, so that the comparison is with the tree as built even if fitting
  // changes it.
  std::string before = printed(root.get());
  // Starts as the opposite of what is expected, so the check fails if the call leaves it unset.
  bool cut = true;
  EXPECT_EQ(diag_fit(root.get(), kDiagBound, kLists, {"counters"}, cut), before);
  EXPECT_FALSE(cut);
}

TEST(DiagBound, CutsTheOldestLogLinesFirstAtWholeItems) {
  // The log comes to about 200,000 bytes and the faults to about 8,000, so shortening the log is
  // enough and nothing after it in the order may be touched.
  JsonHandle root = tree(500, 20, 400);
  bool cut = false;
  std::string text = diag_fit(root.get(), kDiagBound, kLists, {"counters"}, cut);
  ASSERT_TRUE(cut);
  // The size is that of the finished text, so the note of what was left out has to fit within the
  // bound too.
  ASSERT_LE(text.size(), kDiagBound);
  JsonHandle back(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(back) << "the cut text is JSON";
  const cJSON* left = cJSON_GetObjectItem(back.get(), "left_out");
  int dropped = cJSON_GetObjectItem(left, "log.lines")->valueint;
  const cJSON* lines = cJSON_GetObjectItem(cJSON_GetObjectItem(back.get(), "log"), "lines");
  // Dropped and kept add up to the original 500, so no line vanishes without being counted.
  EXPECT_EQ(dropped + cJSON_GetArraySize(lines), 500);
  // The newest stay, whole: the first kept is the one after the last dropped.
  EXPECT_EQ(std::string(cJSON_GetArrayItem(lines, 0)->valuestring), std::to_string(dropped) + ":" + std::string(400, 'x'));
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(back.get(), "faults"), "lines")), 20);
  // A list that lost nothing has no entry under left_out, not an entry of 0.
  EXPECT_FALSE(cJSON_GetObjectItem(left, "faults.lines"));
  EXPECT_TRUE(cJSON_GetObjectItem(back.get(), "counters"));
}

TEST(DiagBound, GoesOnToTheFaultsAndThenToWholeParts) {
  // Faults alone beyond the bound: every log line goes, then the oldest faults.
  JsonHandle root = tree(10, 400, 400);
  bool cut = false;
  std::string text = diag_fit(root.get(), kDiagBound, kLists, {"counters"}, cut);
  ASSERT_LE(text.size(), kDiagBound);
  JsonHandle back(cJSON_Parse(text.c_str()));
  const cJSON* left = cJSON_GetObjectItem(back.get(), "left_out");
  // The 400 faults are about 160,000 bytes, so giving up all 10 log lines cannot suffice. The
  // first list is emptied before the second loses a line.
  EXPECT_EQ(cJSON_GetObjectItem(left, "log.lines")->valueint, 10);
  EXPECT_GT(cJSON_GetObjectItem(left, "faults.lines")->valueint, 0);
  // A part with no list to shorten goes whole, and is named.
  JsonHandle big(cJSON_CreateObject());
  // One string of 70000 characters stands in no list, so shortening cannot help. This tree has
  // neither log nor faults, so the lists named in kLists must also be allowed to be absent.
  cJSON_AddStringToObject(cJSON_AddObjectToObject(big.get(), "settings"), "x", std::string(70000, 's').c_str());
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(big.get(), "counters"), "rearms", 1);
  // Parts are given up in the order given here. Once settings is gone the rest fits, so counters
  // stays whole.
  text = diag_fit(big.get(), kDiagBound, kLists, {"settings", "counters"}, cut);
  EXPECT_TRUE(cut);
  EXPECT_NE(text.find(R"("parts":["settings"])"), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find(R"("counters":{"rearms":1})"), std::string::npos);
}

TEST(LinkRoundTrip, TakesTheNearestRank) {
  EXPECT_EQ(percentile({}, 0.5), 0);
  EXPECT_EQ(percentile({7}, 0.5), 7);
  EXPECT_EQ(percentile({5, 1, 3}, 0.5), 3);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 0.5), 2);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 1.0), 4);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 0.0), 1);
}

TEST(LinkRoundTrip, TheMinuteHoldsOnlyAcknowledgedPublicationsOfItsOwn) {
  link_rtt_sent(1, 1000);
  // Without the third argument a publication counts as a status, as the first acknowledgement
  // below shows.
  link_rtt_sent(2, 1000, Sent::kReply);
  link_rtt_sent(3, 1000);
  EXPECT_EQ(link_rtt_acked(1, 1010), Sent::kStatus);
  EXPECT_EQ(link_rtt_acked(2, 1050), Sent::kReply);
  // An acknowledgement for an id never noted is reported as unknown and adds no sample, so the
  // minute below still holds two.
  EXPECT_EQ(link_rtt_acked(99, 1050), Sent::kUnknown);
  // The round trips are 1010 - 1000 = 10 ms and 1050 - 1000 = 50 ms. The median of two is the
  // lower one, 10. Message 3 was never acknowledged, so it counts as waiting and not as a sample.
  LinkRtt r = link_rtt_minute(1100);
  EXPECT_EQ(r.samples, 2);
  EXPECT_EQ(r.p50_ms, 10);
  EXPECT_EQ(r.worst_ms, 50);
  EXPECT_EQ(r.waiting, 1);
  // A minute later the samples are gone.
  EXPECT_EQ(link_rtt_minute(1100 + 61000).samples, 0);
}

TEST(LinkRoundTrip, APublicationIsNotedWithItsIdOnlyWhenItLeft) {
  int mid = 0;
  // The lambda plays the client's publish call: it writes the message id and returns a code, 0 for
  // success. Both come back to the caller unchanged.
  EXPECT_EQ(link_rtt_publish(Sent::kReply, mid, [](int* id) { *id = 7; return 0; }), 0);
  EXPECT_EQ(mid, 7);
  // The failed send has also written an id. It must not be noted, or it would wait for an
  // acknowledgement that cannot come.
  EXPECT_EQ(link_rtt_publish(Sent::kStatus, mid, [](int* id) { *id = 8; return 14; }), 14);
  EXPECT_EQ(link_rtt_acked(8, monotonic_ms()), Sent::kUnknown);
  EXPECT_EQ(link_rtt_acked(7, monotonic_ms()), Sent::kReply);
}

TEST(DiagAnswer, CountsWhatTheModulesCountedAndAnswersOnlyThePartsAsked) {
  support::TempDir dir;
  // Logging starts before the warning below, which has to reach both the fault lines and the count
  // of warn lines.
  support::start_logging(dir.path() + "/");
  count_reply(static_cast<int>(AckResult::kRefused), kAckLatched);
  count_event(Count::kWatchdogRests, 2);
  count_latch(1);
  my_zlog_warn("a warn line for the faults");
  DiagAsk ask;
  ask.parts = kPartCounters | kPartFaults;
  bool cut = true;
  std::string text = diag_answer(ask, cut);
  EXPECT_FALSE(cut);
  JsonHandle root(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(root) << text;
  const cJSON* counters = cJSON_GetObjectItem(root.get(), "counters");
  // Replies are grouped by result and then by code, with the code as a text key; "40" is
  // kAckLatched.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(counters, "replies"), "refused"), "40")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(counters, "watchdog_rests")->valueint, 2);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(counters, "latches"), "message")->valueint, 1);
  // At least one, not exactly one, so other warnings logged in the same process do no harm.
  EXPECT_GE(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(counters, "log"), "lines"), "warn")->valueint, 1);
  EXPECT_NE(text.find("a warn line for the faults"), std::string::npos);
  // Each fault's time in UTC to the millisecond.
  const cJSON* fault = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "faults"), "lines"), 0);
  // Stops the test here if the time is missing, since the next check reads its text through the
  // pointer.
  ASSERT_TRUE(cJSON_IsString(cJSON_GetObjectItem(fault, "at"))) << text;
  EXPECT_TRUE(std::regex_match(cJSON_GetObjectItem(fault, "at")->valuestring,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << cJSON_GetObjectItem(fault, "at")->valuestring;
  // Only the root's own children are searched, so the "log" inside counters does not count as the
  // log part.
  for (const char* absent : {"identity", "motion", "log", "link", "host", "settings"})
    EXPECT_FALSE(cJSON_GetObjectItem(root.get(), absent)) << absent;
}

}  // namespace
