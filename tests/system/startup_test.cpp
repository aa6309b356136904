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
  EXPECT_EQ(r.err, "Failed to create zlog.conf: Not a directory\n");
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
  EXPECT_EQ(r.err, "zlog init failed\n");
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
  EXPECT_EQ(support::read_file(dir.file("pkill.log")), "chromium\n");
  EXPECT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "open cam"); }, 30s));
  EXPECT_TRUE(unit.running());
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
