/*
 * Runs the log end to end in a temporary base directory: a configuration is put in place,
 * logprject_Init reads it, lines are logged and the file's text is compared. The configuration is
 * either the default text from logconf_create or one written by the test, and it must exist before
 * the init, which otherwise returns -2. The base directory and the open log are state of the whole
 * process, so the fixture sets the first before each test and closes the second after it. The
 * parameterised suites run one body over many selectors, refused texts or widths.
 */
#include "logging/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <regex>
#include <thread>

#include "settings/settings.h"
#include "support.h"

using support::TempDir;

namespace {

// GoogleTest builds a new fixture for each test, so no configuration or log file carries over.
// TearDown runs before the members are destroyed, hence the log is closed while its directory
// still exists.
class LogTest : public ::testing::Test {
 protected:
  // The slash at the end is needed: paths are made by appending to the base as it is, such as
  // "log/log.log".
  void SetUp() override { g_settings.base_dir = dir.path() + "/"; }
  void TearDown() override { my_log_close(); }
  // Replaces zlog.conf as a whole. A format must be given with its own newline, and a rule picks
  // it by the name after the semicolon.
  void write_config(const std::string& rules, const std::string& formats = "") {
    support::write_file(dir.file("zlog.conf"), "[global]\nstrict init = true\n\n[formats]\n" + formats +
                                                   "\n[rules]\n" + rules + "\n");
  }
  // Flushes first, so that buffered lines are in the file, and returns the raw bytes with their
  // newlines, for tests where padding and line ends count.
  std::string log() const {
    my_log_flush();
    return support::read_file(dir.file("log/log.log"));
  }
  TempDir dir;
};

TEST_F(LogTest, ConfigurationTextIsByteForByteForTheDefaultBase) {
  g_settings.base_dir = "/home/orangepi/car/master/";
  const char* lines[] = {
      "[global]",
      "strict init = true",
      "buffer min = 1024",
      "buffer max = 2MB",
      "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"",
      "file perms = 600              # 设置文件权限",
      "",
      "[formats]",
      "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"",
      "",
      "[rules]",
      "# 日志文件路径，30天轮询，自动创建目录",
      "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond",
  };
  std::string expected;
  for (const char* l : lines) expected += std::string(l) + "\n";
  EXPECT_EQ(zlog_config_text(), expected);
  // The size is in bytes: a Chinese character in the two comments takes three in UTF-8, so an
  // editor that saves this file in another encoding breaks the test.
  EXPECT_EQ(zlog_config_text().size(), 380u);
}

TEST_F(LogTest, ConfigurationNamesTheLogOfAnotherBase) {
  std::string text = zlog_config_text();
  EXPECT_NE(text.find("my_log.*    \"" + dir.path() + "/log/log.log\", 30D; millisecond\n"), std::string::npos);
  EXPECT_EQ(text.find("/home/orangepi"), std::string::npos);
}

TEST_F(LogTest, CreatesTheConfigurationOnceAndNeverRewritesIt) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf has been created.\n");
  EXPECT_EQ(support::read_file(dir.file("zlog.conf")), zlog_config_text());
  EXPECT_FALSE(support::exists(dir.file("zlog.conf.tmp")));

  // The text isn't even a valid configuration: the second call must go by the file's existence
  // alone, report success and leave the content as it is.
  support::write_file(dir.file("zlog.conf"), "edited by an operator\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf already exists.\n");
  EXPECT_EQ(support::read_file(dir.file("zlog.conf")), "edited by an operator\n");
}

// A crash while writing it left a cut temporary: the next start writes the whole text.
TEST_F(LogTest, ACutTemporaryOfTheConfigurationIsWrittenOver) {
  support::write_file(dir.file("zlog.conf.tmp"), "[glo");
  testing::internal::CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf has been created.\n");
  EXPECT_EQ(support::read_file(dir.file("zlog.conf")), zlog_config_text());
  EXPECT_FALSE(support::exists(dir.file("zlog.conf.tmp")));
}

TEST_F(LogTest, ConfigurationThatCannotBeCreatedFailsWithTheReason) {
  support::write_file(dir.file("plain"), "");
  // A plain file used as a directory makes the creation fail with ENOTDIR, whatever the user's
  // rights. Removed permissions would not stop a test run as root.
  g_settings.base_dir = dir.file("plain") + "/";
  testing::internal::CaptureStderr();
  EXPECT_EQ(logconf_create(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create zlog.conf: Not a directory\n");
}

TEST_F(LogTest, CreatesTheDirectoriesLeadingToAFile) {
  std::string path = dir.path() + "/a/b/c/file.log";
  EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
  EXPECT_TRUE(support::exists(dir.path() + "/a/b/c"));
  EXPECT_FALSE(support::exists(path));
  struct stat st {};
  // Should stat fail, st stays zeroed and the mode check fails with it. The 0755 also relies on a
  // umask that leaves these bits, such as 022.
  stat((dir.path() + "/a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Existing levels are fine.
  EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), 0);
}

TEST_F(LogTest, ADirectoryThatCannotBeCreatedNamesItsPrefix) {
  support::write_file(dir.file("plain"), "");
  std::string path = dir.path() + "/plain/sub/file.log";
  testing::internal::CaptureStderr();
  // The walk stops at the first prefix that is no directory, so the message ends at "/plain/" and
  // doesn't mention "sub".
  EXPECT_EQ(create_log_dir_if_not_exist(path.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create directory: " + dir.path() + "/plain/\n");
}

TEST_F(LogTest, WritesDateMillisecondsLevelAndMessage) {
  ASSERT_EQ(logconf_create(), 0);
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_info("程序初始化成功");
  my_zlog_warn("value %d of %s", 7, "x");
  // regex_match has to cover the whole line, so nothing may stand before the date. The three
  // digits after the dot are the milliseconds.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(INFO|WARN)\] .*)");
  auto lines = support::log_lines(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_TRUE(lines[0].find(" [INFO] 程序初始化成功") != std::string::npos);
  EXPECT_TRUE(lines[1].find(" [WARN] value 7 of x") != std::string::npos);
  struct stat st {};
  stat(dir.file("log/log.log").c_str(), &st);
  // The mode comes from "file perms = 600" in the default configuration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, EveryLevelHasItsName) {
  ASSERT_EQ(logconf_create(), 0);
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_debug("d");
  my_zlog_info("i");
  my_zlog_notice("n");
  my_zlog_warn("w");
  my_zlog_error("e");
  my_zlog_fatal("f");
  for (auto [level, text] : std::vector<std::pair<std::string, std::string>>{
           {"DEBUG", "d"}, {"INFO", "i"}, {"NOTICE", "n"}, {"WARN", "w"}, {"ERROR", "e"}, {"FATAL", "f"}})
    EXPECT_TRUE(support::log_has(dir.path(), level, text)) << level;
}

// Lines logged while the log is closed are dropped, not kept for later: after three calls the file
// holds one line. Closing twice is allowed, and TearDown closes once more.
TEST_F(LogTest, SilentBeforeInitialisationAndAfterClosing) {
  my_zlog_error("before");
  ASSERT_EQ(logconf_create(), 0);
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_error("during");
  my_log_close();
  my_zlog_error("after");
  my_log_close();
  EXPECT_EQ(support::log_lines(dir.path()).size(), 1u);
  EXPECT_TRUE(support::log_has(dir.path(), "ERROR", "during"));
}

struct SelectorCase {
  const char* selector;
  std::vector<std::string> written;
};

class LevelSelector : public LogTest, public ::testing::WithParamInterface<SelectorCase> {};

// The format leaves out the time, so the whole list can be compared, which also catches a line
// that shouldn't be there and a wrong order.
TEST_P(LevelSelector, WritesOnlyTheSelectedLevels) {
  write_config(std::string("my_log.") + GetParam().selector + " \"" + dir.file("log/log.log") + "\"; plain",
               "plain = \"%v %m%n\"\n");
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_debug("1");
  my_zlog_info("2");
  my_zlog_notice("3");
  my_zlog_warn("4");
  my_zlog_error("5");
  my_zlog_fatal("6");
  EXPECT_EQ(support::log_lines(dir.path()), GetParam().written);
}

// A bare name selects that level and those above it, "=" that level alone, and "!" all but that
// level: "warn" gives 4, 5 and 6, "!debug" gives 2 to 6.
INSTANTIATE_TEST_SUITE_P(
    Selectors, LevelSelector,
    ::testing::Values(SelectorCase{"*", {"debug 1", "info 2", "notice 3", "warn 4", "error 5", "fatal 6"}},
                      SelectorCase{"warn", {"warn 4", "error 5", "fatal 6"}},
                      SelectorCase{"=info", {"info 2"}},
                      SelectorCase{"!debug", {"info 2", "notice 3", "warn 4", "error 5", "fatal 6"}}));

// The configuration is valid, so the init succeeds; the lines go out under my_log, which no rule
// here names.
TEST_F(LogTest, OtherCategoriesAreNotWritten) {
  write_config("other.* \"" + dir.file("log/log.log") + "\"");
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_error("nowhere");
  EXPECT_TRUE(support::log_lines(dir.path()).empty());
}

TEST_F(LogTest, FormatConversions) {
  // "%-6V" pads INFO on the right and "%6v" pads info on the left, both to six characters. "%F"
  // and "%U" name log.cpp and my_zlog_info, the place inside the logger and not this test.
  write_config("my_log.* \"" + dir.file("log/log.log") + "\"; f",
               "f = \"<%-6V|%6v|%c|%F|%U|%%|%d(%H)> %m%n\"\n");
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_info("text");
  auto lines = support::log_lines(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(<INFO  \|  info\|my_log\|log\.cpp\|my_zlog_info\|%\|\d\d> text)")))
      << lines[0];
}

TEST_F(LogTest, TheDefaultFormatServesARuleWithoutOne) {
  write_config("my_log.* \"" + dir.file("log/log.log") + "\"");
  support::write_file(dir.file("zlog.conf"),
                      "[global]\ndefault format = \"%V:%m%n\"\n[rules]\nmy_log.* \"" + dir.file("log/log.log") + "\"\n");
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_notice("n");
  EXPECT_EQ(support::log_lines(dir.path()), std::vector<std::string>{"NOTICE:n"});
}

class RefusedConfig : public LogTest, public ::testing::WithParamInterface<const char*> {};

// The parameter is the complete zlog.conf, written without write_config so that its fixed sections
// don't get in the way of the flaw.
TEST_P(RefusedConfig, FailsAsAStrictInitDoes) {
  support::write_file(dir.file("zlog.conf"), GetParam());
  testing::internal::CaptureStderr();
  EXPECT_EQ(logprject_Init(), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zlog init failed\n");
  my_zlog_error("dropped");
  // The log may have been created as long as it is empty. Existence is asked first, so a missing
  // file isn't read.
  EXPECT_FALSE(support::exists(dir.file("log/log.log")) && !support::read_file(dir.file("log/log.log")).empty());
}

// Each text has one flaw, such as a level "loud" that doesn't exist or the digit 9 in octal
// permissions. Among the widths, 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and
// pass, so the range has to be checked before any narrowing.
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedConfig,
    ::testing::Values("[global]\nunknown key = 1\n", "not a section line\n", "[nonsense]\n",
                      "[rules]\nmy_log.loud \"x.log\"\n", "[rules]\nmy_log.* \"x.log\"; nosuchformat\n",
                      "[formats]\nf = \"%Q\"\n", "[formats]\nf = unquoted\n", "[rules]\nmy_log.* \"x.log\", 10MB\n",
                      "[global]\nfile perms = 999\n",
                      // Widths beyond 1024, up to ones that do not fit an int.
                      "[formats]\nf = \"%1025V\"\n", "[formats]\nf = \"%-1025m\"\n",
                      "[formats]\nf = \"%1000000000V\"\n", "[formats]\nf = \"%99999999999V\"\n",
                      "[formats]\nf = \"%-99999999999999999999999m\"\n", "[formats]\nf = \"%4294967297d\"\n",
                      "[global]\ndefault format = \"%2000V%m%n\"\n"));

struct WidthCase {
  const char* format;
  std::string written;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in WidthCase's namespace.
// Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.format; }

class Width : public LogTest, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(Width, PadsUpToTheLargestWidthAllowed) {
  write_config("my_log.* \"" + dir.file("log/log.log") + "\"; f", std::string("f = \"") + GetParam().format + "\"\n");
  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_info("x");
  EXPECT_EQ(log(), GetParam().written);
}

// The width counts the text itself: INFO takes 4 of 1024, which leaves 1020 spaces, and "x" leaves
// 1023 after it. A width of 0 pads nothing, and leading zeros are skipped, so 0001024 is 1024 in
// decimal with spaces as padding.
INSTANTIATE_TEST_SUITE_P(Formats, Width,
                         ::testing::Values(WidthCase{"%1024V%n", std::string(1020, ' ') + "INFO\n"},
                                           WidthCase{"%-1024m|%n", "x" + std::string(1023, ' ') + "|\n"},
                                           WidthCase{"%0V%n", "INFO\n"},
                                           WidthCase{"%0001024v%n", std::string(1020, ' ') + "info\n"}));

TEST_F(LogTest, AMissingConfigurationFailsInit) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(logprject_Init(), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zlog init failed\n");
}

// This failure returns -1, apart from the -2 of a bad configuration. The first message comes from
// the directory's creation, the second from the init that called it.
TEST_F(LogTest, ALogDirectoryThatCannotBeMadeFailsInit) {
  ASSERT_EQ(logconf_create(), 0);
  support::write_file(dir.file("log"), "a file where the directory should be");
  testing::internal::CaptureStderr();
  EXPECT_EQ(logprject_Init(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to create directory: " + dir.path() + "/log/\nFailed to create log directory\n");
}

// The 31 dated files and yesterday's log make 32 old logs. With 30 kept, the two oldest go,
// January 1 and 2, and January 3 is the first to stay.
TEST_F(LogTest, AYesterdaysLogIsKeptUnderItsDateAndOnlyThirtyDaysStay) {
  ASSERT_EQ(logconf_create(), 0);
  ASSERT_EQ(create_log_dir_if_not_exist(dir.file("log/log.log").c_str()), 0);
  for (int day = 1; day <= 31; ++day) {
    char name[64];
    snprintf(name, sizeof name, "log/log.log.2020-01-%02d", day);
    support::write_file(dir.file(name), "old\n");
  }
  support::write_file(dir.file("log/log.log"), "yesterday\n");
  // The file has just been written, so its times are set a day back to make it yesterday's. The
  // expected name uses local time, as a date in UTC could be another day.
  time_t yesterday = time(nullptr) - 86400;
  struct utimbuf times {yesterday, yesterday};
  utime(dir.file("log/log.log").c_str(), &times);
  char day[16];
  struct tm local {};
  localtime_r(&yesterday, &local);
  strftime(day, sizeof day, "%Y-%m-%d", &local);

  ASSERT_EQ(logprject_Init(), 0);
  my_zlog_info("today");
  my_log_flush();
  EXPECT_EQ(support::read_file(dir.file(std::string("log/log.log.") + day)), "yesterday\n");
  EXPECT_EQ(support::log_lines(dir.path()).size(), 1u);
  EXPECT_FALSE(support::exists(dir.file("log/log.log.2020-01-01")));
  EXPECT_FALSE(support::exists(dir.file("log/log.log.2020-01-02")));
  EXPECT_TRUE(support::exists(dir.file("log/log.log.2020-01-03")));
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  ASSERT_EQ(logconf_create(), 0);
  ASSERT_EQ(logprject_Init(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) my_zlog_info("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  // Joined before reading, so that all 8 x 200 calls have returned and 1600 lines are due.
  for (auto& t : threads) t.join();
  auto lines = support::log_lines(dir.path());
  ASSERT_EQ(lines.size(), 1600u);
  // The pattern is tied to the line's end and wants exactly 100 x after the number, so a line cut
  // short or mixed with another thread's fails.
  for (const auto& l : lines) ASSERT_TRUE(std::regex_search(l, std::regex(R"(\[INFO\] thread \d line \d+ x{100}$)"))) << l;
}

TEST_F(LogTest, ALongMessageIsNotCut) {
  ASSERT_EQ(logconf_create(), 0);
  ASSERT_EQ(logprject_Init(), 0);
  // Well beyond the "buffer min = 1024" of the default configuration and below its maximum of 2MB,
  // so the message fits only if the buffer grows.
  std::string long_text(5000, 'y');
  my_zlog_debug("%s", long_text.c_str());
  EXPECT_TRUE(support::log_has(dir.path(), "DEBUG", long_text));
}

}  // namespace
