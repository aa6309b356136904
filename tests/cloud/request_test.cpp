/*
 * Sends configuration requests with request_date to a local server and checks what the reply
 * leaves in the global configuration values, the log and the standard error. The table kReplies is
 * used twice: over HTTP through request_date, and straight through analysis_request_json, whose
 * result is checked only there because request_date returns 0 in each test here, failed transfers
 * included. The values are globals that outlive a call, so a test that handles several replies
 * calls request_values_reset wherever a reply must start from the defaults. The server address
 * goes into g_settings.config_url before the request.
 */
#include "cloud/request.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cloud/transfer.h"
#include "cloud_fixture.h"

namespace cloudtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const char kFullReply[] =
    R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"force_version":"2.1.0",)"
    R"("warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})";

// The configuration values after a reply, with the defaults as the starting point.
struct Values {
  bool buzzer = false;
  double warn = 0.0;
  double err = 0.0;
  // The one default that is neither zero nor null, so a rejected shot_speed can be told from one
  // stored as 0.
  double shot = 0.7;
  // Null means that the global pointer itself must be null, not that it points to an empty text.
  const char* force_version = nullptr;
  const char* err_msg = nullptr;
  int err_code = 0;
};

// Serves both as the state after a reset and as the state that a failed request or an unusable
// reply must leave.
const Values kDefaults{};
// The order is that of the fields above: buzzer, warn, err, shot, force_version, err_msg,
// err_code.
const Values kFullApplied{true, 11.1, 10.5, 0.5, "2.1.0", "ok", 0};

// Numbers are logged with two decimals, so 11.1 in the reply is looked for as 11.10.
const std::vector<std::string> kFullLines = {
    "[DEBUG] enable_buzzer: true\n", "[DEBUG] force_versionptr: 2.1.0\n", "[DEBUG] warn_voltage_value: 11.10\n",
    "[DEBUG] err_voltage_value: 10.50\n", "[DEBUG] shot_speed_value: 0.50\n"};

// Texts that show a setting was applied; absent when none is.
const std::vector<std::string> kSettingLines = {"enable_buzzer:", "force_versionptr:", "warn_voltage_value:",
                                                "err_voltage_value:", "shot_speed_value:"};

struct ReplyCase {
  const char* name;
  std::string reply;
  std::vector<std::string> server_options;  // beyond the reply
  // Of the results, 0 means the reply was worked through, 1 that it is not JSON, 2 that data is
  // absent and 3 that errCode is absent; the case with errCode 5 gives 6.
  int result;                               // of analysis_request_json
  Values values;
  std::vector<std::string> logged;      // whole log lines ("[LEVEL] message\n")
  // The log also holds the reply itself, but there a quote stands between name and colon, as in
  // "enable_buzzer":true. The text enable_buzzer: therefore matches only the line written for an
  // applied setting.
  std::vector<std::string> not_logged;  // texts no log line may hold
  std::string error_output;             // expected on the standard error ("" for nothing)
};

const ReplyCase kReplies[] = {
    {"full", kFullReply, {}, 0, kFullApplied, kFullLines, {"数据段为空"}, ""},
    {"error_code_applies_nothing",
     R"({"errCode":5,"errMsg":"refused","data":{"enable_buzzer":true,"force_version":"2.1.0",)"
     R"("warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})",
     {}, 6, Values{false, 0.0, 0.0, 0.7, nullptr, nullptr, 5}, {}, kSettingLines, ""},
    {"no_errMsg_still_applies",
     R"({"errCode":0,"data":{"enable_buzzer":false,"warn_voltage":12,"err_voltage":11,"shot_speed":1}})",
     {}, 0, Values{false, 12.0, 11.0, 1.0, nullptr, nullptr, 0},
     {"[WARN] errMsg数据段为空\n", "[DEBUG] enable_buzzer: false\n", "[DEBUG] shot_speed_value: 1.00\n"}, {}, ""},
    {"shot_speed_above_one_kept", R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":1.5}})", {}, 0,
     Values{false, 0.0, 0.0, 0.7, nullptr, "ok", 0}, {"[DEBUG] shot_speed_value: 0.70\n"}, {}, ""},
    {"shot_speed_below_zero_kept", R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":-0.1}})", {}, 0,
     Values{false, 0.0, 0.0, 0.7, nullptr, "ok", 0}, {"[DEBUG] shot_speed_value: 0.70\n"}, {}, ""},
    {"shot_speed_zero_stored", R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0}})", {}, 0,
     Values{false, 0.0, 0.0, 0.0, nullptr, "ok", 0}, {"[DEBUG] shot_speed_value: 0.00\n"}, {}, ""},
    {"buzzer_as_number_passed_over",
     R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":1,"warn_voltage":11.5}})", {}, 0,
     Values{false, 11.5, 0.0, 0.7, nullptr, "ok", 0}, {"[DEBUG] warn_voltage_value: 11.50\n"}, {"enable_buzzer:"},
     ""},
    {"wrong_types_passed_over",
     R"({"errCode":"5","errMsg":7,"data":{"warn_voltage":"12","err_voltage":10,"force_version":2}})", {}, 0,
     Values{false, 0.0, 10.0, 0.7, nullptr, nullptr, 0}, {"[DEBUG] err_voltage_value: 10.00\n"},
     {"warn_voltage_value:", "force_versionptr:"}, ""},
    {"keys_in_any_letter_case", R"({"ERRCODE":0,"ErrMsg":"ok","Data":{"Shot_Speed":0.25,"ENABLE_BUZZER":true}})",
     {}, 0, Values{true, 0.0, 0.0, 0.25, nullptr, "ok", 0}, {"[DEBUG] shot_speed_value: 0.25\n"}, {}, ""},
    {"data_not_an_object", R"({"errCode":0,"errMsg":"ok","data":[0.5]})", {}, 0,
     Values{false, 0.0, 0.0, 0.7, nullptr, "ok", 0}, {}, kSettingLines, ""},
    {"not_json", "<html>bad gateway</html>", {}, 1, kDefaults, {}, kSettingLines,
     "Error before: [<html>bad gateway</html>]\n"},
    {"empty_body", "", {}, 1, kDefaults, {}, kSettingLines, "Error before: []\n"},
    {"no_data", R"({"errCode":7,"errMsg":"ok"})", {}, 2, kDefaults, {"[WARN] date数据段为空\n"}, kSettingLines, ""},
    {"no_errCode", R"({"errMsg":"ok","data":{"shot_speed":0.5,"enable_buzzer":true}})", {}, 3, kDefaults,
     {"[WARN] errCode数据段为空\n"}, kSettingLines, ""},
    {"http_500_body_parsed", kFullReply, {"--status", "500"}, 0, kFullApplied, kFullLines, {}, ""},
    {"split_into_one_byte_chunks", kFullReply, {"--chunk", "1"}, 0, kFullApplied, kFullLines, {}, ""},
    {"split_with_pauses", kFullReply, {"--chunk", "7", "--chunk-pause", "0.005"}, 0, kFullApplied, kFullLines, {},
     ""},
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// A failed ASSERT returns from this function only: the comparisons after it are skipped, but the
// calling test goes on.
void expect_values(const Values& v) {
  EXPECT_EQ(enable_buzzer_value, v.buzzer);
  EXPECT_DOUBLE_EQ(warn_voltage_value, v.warn);
  EXPECT_DOUBLE_EQ(err_voltage_value, v.err);
  EXPECT_DOUBLE_EQ(shot_speed_value, v.shot);
  if (v.force_version) {
    ASSERT_NE(force_versionptr, nullptr);
    EXPECT_STREQ(force_versionptr, v.force_version);
  } else {
    EXPECT_EQ(force_versionptr, nullptr);
  }
  if (v.err_msg) {
    ASSERT_NE(errMsgptr, nullptr);
    EXPECT_STREQ(errMsgptr, v.err_msg);
  } else {
    EXPECT_EQ(errMsgptr, nullptr);
  }
  EXPECT_EQ(errCodeValue, v.err_code);
}

class ReplyTest : public CloudTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, RequestAppliesTheReply) {
  const ReplyCase& c = GetParam();
  std::vector<std::string> options = {"--reply", c.reply};
  options.insert(options.end(), c.server_options.begin(), c.server_options.end());
  ConfigServer server(dir_, options);
  g_settings.config_url = server.url();

  int result = -1;
  std::string errors = stderr_of([&] { result = request_date(); });

  // 0 even for replies that the parser turns down, so what was wrong shows only in the values, the
  // log and the standard error.
  EXPECT_EQ(result, 0);
  expect_values(c.values);
  std::string log = log_text();
  // The reply is logged whole, however many pieces it came in.
  EXPECT_THAT(log, HasSubstr("[DEBUG] " + c.reply + "\n"));
  for (const std::string& line : c.logged) EXPECT_THAT(log, HasSubstr(line));
  for (const std::string& text : c.not_logged) EXPECT_THAT(log, Not(HasSubstr(text)));
  // An empty expectation rules out just the two known error texts; other output on the standard
  // error would not fail the case.
  if (c.error_output.empty()) {
    EXPECT_THAT(errors, Not(HasSubstr("Error before")));
    EXPECT_THAT(errors, Not(HasSubstr("curl_easy_perform")));
  } else {
    EXPECT_THAT(errors, HasSubstr(c.error_output));
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, testing::ValuesIn(kReplies),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(CloudTest, AnalysisResultNamesWhatWasMissing) {
  for (const ReplyCase& c : kReplies) {
    // Each reply starts from the defaults, so nothing applied by the case before it carries over.
    request_values_reset();
    EXPECT_EQ(analysis_request_json(c.reply.c_str()), c.result) << c.name;
  }
  // A null text is handled like an empty one: result 1 and nothing between the brackets.
  std::string errors = stderr_of([] { EXPECT_EQ(analysis_request_json(nullptr), 1); });
  EXPECT_THAT(errors, HasSubstr("Error before: []"));
}

TEST_F(CloudTest, LaterReplyReplacesTheStoredTexts) {
  ASSERT_EQ(analysis_request_json(R"({"errCode":0,"errMsg":"first","data":{"force_version":"1.0"}})"), 0);
  // There is no reset in between, so the second reply meets texts that are already stored.
  ASSERT_EQ(analysis_request_json(R"({"errCode":0,"errMsg":"second","data":{"force_version":"2.0"}})"), 0);
  ASSERT_NE(force_versionptr, nullptr);
  ASSERT_NE(errMsgptr, nullptr);
  EXPECT_STREQ(force_versionptr, "2.0");
  EXPECT_STREQ(errMsgptr, "second");
  // A text of the wrong type leaves the stored one.
  ASSERT_EQ(analysis_request_json(R"({"errCode":0,"errMsg":null,"data":{"force_version":false}})"), 0);
  EXPECT_STREQ(force_versionptr, "2.0");
  EXPECT_STREQ(errMsgptr, "second");
}

class RequestAddressTest : public CloudTest, public testing::WithParamInterface<const char*> {};

TEST_P(RequestAddressTest, PostsTheDeviceIdAsTheOnlyKey) {
  ConfigServer server(dir_);
  // The parameter is what follows the host and port, nothing or a slash; both must lead to the
  // same path, without a doubled slash.
  g_settings.config_url = server.url() + GetParam();

  ASSERT_EQ(request_date(), 0);

  std::vector<RecordedRequest> requests = server.requests();
  // Asserted, since requests[0] is read next and would be out of range with no request recorded.
  ASSERT_EQ(requests.size(), 1u) << server.output();
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/device/config");
  EXPECT_EQ(post, server.url() + "/api/v1/device/config");
  EXPECT_EQ(r.body, std::string(R"({"device_id":")") + kDeviceId + R"("})");
  EXPECT_THAT(r.header("Content-Type"), ElementsAre("application/json"));
  // Nothing sets a User-Agent here, and libcurl adds none by itself; the download, in contrast,
  // sends one.
  EXPECT_THAT(r.header("User-Agent"), IsEmpty());
  // The rest are libcurl's own: no other header is set.
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(h.first);
  // Compared as a whole set, so an additional header fails the test just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
  EXPECT_TRUE(logged("DEBUG", r.body)) << log_text();
}

INSTANTIATE_TEST_SUITE_P(ConfigUrl, RequestAddressTest, testing::Values("", "/"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // A GoogleTest parameter name may not be empty and may hold only
                           // letters, digits and underscores, so neither "" nor "/" could name its
                           // own test.
                           return std::string(info.param).empty() ? "bare" : "trailing_slash";
                         });

TEST_F(CloudTest, BodyCarriesTheFallbackIdWhenNoModelWasFound) {
  // Replaces the id that SetUp has set; the body is built from whichever id was named last.
  topics_name(kFallbackDeviceId);
  // The caller owns the text and gives it back with cJSON_free; the unique_ptr does so even when
  // the assertion below ends the test early.
  std::unique_ptr<char, decltype(&cJSON_free)> body(wirte_json(), &cJSON_free);
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body.get(), R"({"device_id":"00000000000000"})");
}

TEST_F(CloudTest, SilentServerIsGivenUpAfterTheTimeLimit) {
  ConfigServer server(dir_, {"--never-answer"});
  g_settings.config_url = server.url();
  g_settings.http_connect_timeout_s = 1;
  g_settings.http_timeout_s = 1;

  int result = -1;
  std::string errors = stderr_of([&] { result = request_date(); });

  EXPECT_EQ(result, 0);
  EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() failed: ") +
                                curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n"));
  // The request did reach the server, so it was the wait for an answer that ran out, and it was
  // not sent a second time.
  EXPECT_EQ(server.requests().size(), 1u);
  expect_values(kDefaults);
}

TEST_F(CloudTest, SelfSignedServerIsRefused) {
  ConfigServer server(dir_, self_signed_https());
  g_settings.config_url = server.url();

  std::string errors = stderr_of([] { EXPECT_EQ(request_date(), 0); });

  EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() failed: ") +
                                curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + "\n"));
  // The handshake fails before the POST is sent, so the device id never reaches a server whose
  // certificate is not trusted.
  EXPECT_THAT(server.requests(), IsEmpty());
  expect_values(kDefaults);
}

TEST_F(CloudTest, UnreachableServerLeavesTheDefaults) {
  // Nothing listens on a free port, so the connection is refused at once and no time limit has to
  // run out.
  g_settings.config_url = "http://127.0.0.1:" + std::to_string(support::free_port());

  int result = -1;
  std::string errors = stderr_of([&] { result = request_date(); });

  EXPECT_EQ(result, 0);
  EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() failed: ") +
                                curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\n"));
  expect_values(kDefaults);
}

// The longest line that the log holds.
size_t longest_line(const std::string& text) {
  size_t longest = 0, start = 0;
  // Each line is measured from its start to the next line break. For "ab\nabcd" the loop finds 2,
  // and the rest after the last break, 7 - 3 = 4, is compared below.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) longest = std::max(longest, nl - start);
  return std::max(longest, text.size() - start);
}

// A reply of 1 MiB is used; one byte more aborts the transfer and keeps the defaults, whether
// the server announces the size or sends it chunked.
TEST_F(CloudTest, TheReplyIsLimitedToOneMebibyte) {
  const std::string head = R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.25}})";
  const size_t limit = 1024 * 1024;
  // Spaces after the object are white space in JSON, so the reply padded to 1048576 bytes still
  // parses and gives 0.25; one more space makes 1048577.
  std::string exact = head + std::string(limit - head.size(), ' ');
  std::string over = exact + " ";
  for (std::vector<std::string> chunking : {std::vector<std::string>{}, std::vector<std::string>{"--chunk", "65536"}}) {
    SCOPED_TRACE(chunking.empty() ? "with a Content-Length" : "chunked");
    for (const std::string* reply : {&over, &exact}) {
      // The exact reply of the first round leaves shot_speed at 0.25, which would fail the check
      // for the defaults after the oversized reply of the second.
      request_values_reset();
      // All four combinations get a name of their own, such as chunked-over, because make_dir
      // fails on a directory that exists.
      std::string where = make_dir(std::string(chunking.empty() ? "plain" : "chunked") + (reply == &over ? "-over" : "-exact"));
      write_file(where + "/reply.json", *reply);
      std::vector<std::string> options = {"--reply-file", where + "/reply.json"};
      options.insert(options.end(), chunking.begin(), chunking.end());
      ConfigServer server(where, options);
      g_settings.config_url = server.url();

      std::string errors = stderr_of([] { EXPECT_EQ(request_date(), 0); });

      if (reply == &over) {
        // Compared whole: the refusal is the only output, with no libcurl error beside it although
        // the transfer was aborted.
        EXPECT_EQ(errors, "configuration reply refused: larger than 1048576 bytes (1 MiB); the defaults are kept\n");
        expect_values(kDefaults);
      } else {
        EXPECT_THAT(errors, IsEmpty());
        EXPECT_DOUBLE_EQ(shot_speed_value, 0.25);
      }
    }
  }
  // The reply is logged as an excerpt, not whole.
  EXPECT_LT(longest_line(log_text()), 400u);
  // The excerpt is the first 256 bytes, here the object and its padding, and the count covers the
  // rest: 1048576 - 256 = 1048320.
  EXPECT_THAT(log_text(), HasSubstr(head + std::string(256 - head.size(), ' ') + "... (" +
                                    std::to_string(limit - 256) + " more bytes cut)\n"));
}

// A hostile reply cannot flood the standard error or the log, nor forge a log line.
TEST_F(CloudTest, AnInvalidReplyIsShownAsABoundedExcerpt) {
  std::string reply = "<html>\n2026-01-01 00:00:00.000 [FATAL] forged line\n" + std::string(100000, 'x') + "</html>";
  write_file(dir_ + "/reply.json", reply);
  ConfigServer server(dir_, {"--reply-file", dir_ + "/reply.json"});
  g_settings.config_url = server.url();

  std::string errors = stderr_of([] { EXPECT_EQ(request_date(), 0); });

  // A line break is shown as the four characters \x0a, so the forged line stays inside the one
  // that quotes it. The text so far has 57 characters, and 199 of the x fill it up to 256.
  std::string shown = "<html>\\x0a2026-01-01 00:00:00.000 [FATAL] forged line\\x0a";
  shown += std::string(256 - shown.size(), 'x');
  // The limit of 256 counts shown characters, not reply bytes. Each of the two line breaks takes
  // three characters more than its one byte, so 250 bytes are shown, and of the 100058 in the
  // reply 99808 are cut.
  std::string cut = "... (" + std::to_string(reply.size() - (256 - 2 * 3)) + " more bytes cut)";
  EXPECT_EQ(errors, "Error before: [" + shown + cut + "]\n");
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[DEBUG] " + shown + cut + "\n"));
  // With its line break intact, the forged text would start a log line of its own and look like a
  // real entry.
  EXPECT_THAT(log, Not(HasSubstr("\n2026-01-01 00:00:00.000 [FATAL]")));
  EXPECT_LT(longest_line(log), 400u);
  expect_values(kDefaults);
}

TEST_F(CloudTest, AForcedVersionIsLoggedAsAnExcerpt) {
  // In the raw string \n is a backslash and an n, a JSON escape that the parser turns into a real
  // line break.
  ASSERT_EQ(analysis_request_json(R"({"errCode":0,"errMsg":"ok","data":{"force_version":"2.0\n[FATAL] forged"}})"), 0);
  // The stored version keeps the line break as it came; only the logged form is escaped.
  EXPECT_STREQ(force_versionptr, "2.0\n[FATAL] forged");
  // The text is shorter than the excerpt limit, so no note about cut bytes follows it and the log
  // line ends right there.
  EXPECT_TRUE(logged("DEBUG", "force_versionptr: 2.0\\x0a[FATAL] forged")) << log_text();
}

}  // namespace
}  // namespace cloudtest
