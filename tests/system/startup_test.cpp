// The real binary, started as the board starts it: exit statuses, its files, its threads, and
// what a stop signal does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support.h"

using namespace std::chrono_literals;
using support::TempDir;

namespace {

std::string base_of(const TempDir& d) { return d.path() + "/"; }

TEST(Startup, ABaseDirectoryUnderAFileEndsWithOne) {
  TempDir dir;
  support::write_file(dir.file("plain"), "");
  auto r = support::run_unit(dir.file("plain") + "/base", {});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // The failure as it always read, then where it looked and how to look elsewhere.
  EXPECT_EQ(r.err, "Failed to create zlog.conf: Not a directory\nrcunit: cannot write " + dir.file("plain") +
                       "/base/zlog.conf (the base directory is " + dir.file("plain") +
                       "/base/; set another with RCUNIT_BASE_DIR)\n");
}

TEST(Startup, ALogThatCannotBeOpenedEndsWithTwo) {
  TempDir dir;
  support::write_file(dir.file("log"), "a file where the log directory belongs");
  auto r = support::run_unit(base_of(dir), {});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  EXPECT_EQ(r.out, "zlog.conf has been created.\n");
  EXPECT_NE(r.err.find("Failed to create log directory\n"), std::string::npos) << r.err;
}

TEST(Startup, AConfigurationThatDoesNotParseEndsWithTwo) {
  TempDir dir;
  support::write_file(dir.file("zlog.conf"), "[rules]\nmy_log.loudly \"/tmp/x.log\"\n");
  auto r = support::run_unit(base_of(dir), {});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  EXPECT_EQ(r.out, "zlog.conf already exists.\n");
  EXPECT_EQ(r.err, "zlog init failed\nrcunit: cannot open the log that " + base_of(dir) +
                       "zlog.conf names (the base directory is " + base_of(dir) + "; set another with RCUNIT_BASE_DIR)\n");
  EXPECT_FALSE(support::exists(dir.file("log/log.log")));
}

TEST(Startup, ABoardThatCannotBeSetUpEndsWithThree) {
  TempDir dir;
  auto r = support::run_unit(base_of(dir), {{"RCUNIT_SIM_TRACE", dir.path() + "/no/such/dir/trace.vcd"}});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
  EXPECT_TRUE(support::log_has(dir.path(), "FATAL", "WiringPi setup failed!"));
}

TEST(Startup, RefusedSettingsEndWithSevenBeforeAnythingElse) {
  TempDir dir;
  auto r = support::run_unit(base_of(dir), {{"RCUNIT_BROKER_PORT", "70000"}});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 7);
  EXPECT_EQ(r.err, "rcunit: RCUNIT_BROKER_PORT: broker_port: '70000' is not a port number (1..65535)\n");
  EXPECT_FALSE(support::exists(dir.file("zlog.conf")));
}

TEST(Startup, RunsItsThreadsOnAnEmptyBaseDirectory) {
  TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  support::Unit unit(base_of(dir), {});
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "Mqttbeat start"); }, 30s))
      << unit.err();
  EXPECT_EQ(support::read_file(dir.file("zlog.conf")).size(), 380 - 37 + dir.path().size() + 12);
  EXPECT_NE(support::read_file(dir.file("zlog.conf")).find(dir.path() + "/log/log.log"), std::string::npos);
  EXPECT_TRUE(support::log_has(dir.path(), "INFO", "程序初始化成功"));
  // The simulated board's build ends no browser of the machine unless told to (browser_kill).
  EXPECT_FALSE(support::exists(dir.file("pkill.log")));
}

// Arguments are the program's own or ignored: --help and --version answer and end with 0, any
// other is named on the standard error and the unit starts as it would without it.
TEST(Startup, HelpAndVersionAnswerAndAnyOtherArgumentIsIgnored) {
  struct Case {
    const char* arg;
    const char* out;
  } cases[] = {{"--help", "usage: rcunit [--rest | --launch | --stopped | --help | --version]"}, {"--version", "rcunit " RCUNIT_VERSION "\n"}};
  for (const Case& c : cases) {
    TempDir dir;
    support::Unit unit(base_of(dir), {}, {c.arg});
    int status = unit.wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.arg << " " << status;
    EXPECT_EQ(unit.out().rfind(c.out, 0), 0u) << unit.out();
    EXPECT_FALSE(support::exists(dir.file("zlog.conf"))) << c.arg << ": it started";
  }
  TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  support::Unit unit(base_of(dir), {}, {"foo"});
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "Mqttbeat start"); }, 30s))
      << unit.err();
  EXPECT_NE(unit.err().find("rcunit: argument 'foo' ignored\n"), std::string::npos) << unit.err();
  EXPECT_TRUE(unit.running());
}

TEST(Startup, TheBrowserKillIsASetting) {
  TempDir dir;
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  support::Unit unit(base_of(dir), {{"RCUNIT_BROWSER_KILL", "pkill  chromium"}});
  ASSERT_TRUE(support::wait_until([&] { return support::exists(dir.file("pkill.log")); }, 30s)) << unit.err();
  EXPECT_EQ(support::read_file(dir.file("pkill.log")), "chromium\n");
  EXPECT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "open cam"); }, 30s));
  EXPECT_TRUE(unit.running());
}

// The model is set up before the start-up pause, so that its outputs stand at rest while it
// lasts; the power monitor is configured after it. The log tells the steps in their order.
TEST(Startup, TheModelIsSetUpBeforeThePause) {
  TempDir dir;
  constexpr int kPauseS = 2;
  support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
  support::Unit unit(base_of(dir), {{"RCUNIT_STARTUP_PAUSE_S", std::to_string(kPauseS)},
                                    {"RCUNIT_SIM_TRACE", dir.file("trace.vcd")}});
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "Mqttbeat start"); }, 30s))
      << unit.err();

  const std::vector<std::string> steps = {"开始初始化了", "使用型号0101", "判断成功了",
                                          "1:app2dev/AB0101CDEFGHIJ,2:dev2app/AB0101CDEFGHIJ,3:AB0101CDEFGHIJ",
                                          "程序初始化成功"};
  std::vector<std::string> lines = support::log_lines(dir.path());
  size_t at = 0;
  for (const std::string& step : steps) {
    while (at < lines.size() && lines[at].find("[INFO] " + step) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << "\"" << step << "\" missing or out of order:\n" << support::read_file(dir.file("log/log.log"));
  }

  // The car's throttle goes to its middle when the model is set up. The power monitor's first
  // transaction after that (a START: the data line falls) is its configuration, after the pause.
  auto vcd = support::read_vcd(dir.file("trace.vcd"));
  const std::vector<support::Change>& throttle = vcd["pwm21"];
  const std::vector<support::Change>& data = vcd["gpio0"];
  size_t middle = 0;
  while (middle < throttle.size() && throttle[middle].value != 75) ++middle;
  ASSERT_LT(middle, throttle.size());
  size_t start = 0;
  while (start < data.size() && (data[start].t <= throttle[middle].t || data[start].value != 0)) ++start;
  ASSERT_LT(start, data.size());
  EXPECT_GE(data[start].t, throttle[middle].t + kPauseS * 1000000u);
}

TEST(Startup, AStopSignalReturnsTheUnitToRestAndKillsByThatSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    support::write_file(dir.file("Deviceld.txt"), "AB0101CDEFGHIJ\n");
    support::Unit unit(base_of(dir), {});
    ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "Mqttbeat start"); }, 30s));
    unit.signal(sig);
    int status = unit.wait(20s);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(support::log_count(dir.path(), "WARN",
                                 std::string("received ") + strsignal(sig) + ": outputs returned to rest, stopping"),
              1);
  }
}

}  // namespace
