// A new version's trial under a real systemd (tests/support/systemd_root.h): a package newer
// than the proven one, installed by hand with dpkg -i over it, is started on trial by its
// postinst; it proves itself, or is rolled back by the proven version's ExecStopPost and the
// proven version runs again. Runs that end abnormally put the unit in safe mode; the service
// manager's own stops and a requested reboot do not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "command.h"
#include "service_fixture.h"
#include "support.h"
#include "vcd.h"

using namespace std::chrono_literals;

namespace {

using namespace service_test;

class TrialUnderSystemd : public ServiceFixture {
 protected:
  // The proven version installed before the boot, the unit provisioned, the boot; returns once
  // it is online.
  void boot_proven(const std::string& more_settings = "", const std::string& reboot_command = "true") {
    support::CommandResult installed = container_->install(RCUNIT_TEST_PACKAGE);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_TRUE(support::exists(container_->path(kBase + "/version.conf"))) << "postinst made no base directory";
    support::write_file(container_->path(kBase + "/Deviceld.txt"), kId + "\n");
    support::write_file(container_->path(kBase + "/thermal"), "45000\n");
    // On the host's network: the broker of this test, and nothing else of the host's.
    std::string settings = "broker_host = 127.0.0.1\nbroker_port = " + std::to_string(broker_.port()) +
                           "\nstartup_pause_s = 0\nmqtt_start_delay_s = 0\ncommand_quiet_s = 0\n"
                           "config_url = http://127.0.0.1:1\nhttp_connect_timeout_s = 2\nhttp_timeout_s = 5\n"
                           "thermal_file = " + kBase + "/thermal\ndesktop_user = root\nreboot_command = " +
                           reboot_command + "\n" + more_settings;
    support::write_file(container_->path(kBase + "/rcunit.conf"), settings, 0600);
    size_t from = statuses();
    container_->boot();
    ASSERT_TRUE(online_after(from, {"\"version\":\"" + old_version() + "\""})) << "the proven version is not online";
  }

  // A package made from the build's own with another version and, unless empty, another
  // program in place of usr/bin/rcunit.
  std::string package(const std::string& version, const std::string& program = "") {
    std::string deb = packages_.file("rcunit_" + version + ".deb");
    repack(packages_.file("tree-" + version), version, program, deb);
    return deb;
  }

  // dpkg -i inside the running container: postinst switches `current` and restarts the service.
  void install(const std::string& deb) {
    support::CommandResult r = container_->install(deb);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The old version online again after a rollback, its files back. The statuses after `from`,
  // or when it is npos after those seen at the rollback (its restart comes RestartSec later).
  void expect_rolled_back(size_t from, const std::string& version, const std::regex& reason) {
    ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"rolled back\""}); }, 90s)) << state();
    if (from == std::string::npos) from = statuses();
    ASSERT_TRUE(online_after(from, {"\"version\":\"" + old_version() + "\""})) << "the proven version is not online again";
    std::string s = state();
    EXPECT_TRUE(has(s, "\"version\":\"" + version + "\"")) << s;
    EXPECT_TRUE(has(s, "\"previous\":\"" + old_version() + "\"")) << s;
    EXPECT_TRUE(has(s, "\"step\":\"done\"")) << s;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, std::regex(R"re("reason":"([^"]*)")re"))) << s;
    EXPECT_TRUE(std::regex_match(m[1].str(), reason)) << "the reason: " << m[1];
    EXPECT_EQ(link("current"), "versions/" + old_version());
    EXPECT_EQ(link("good"), "versions/" + old_version());
    EXPECT_EQ(support::read_file(container_->path(kBase + "/version.conf")), old_version());
    EXPECT_TRUE(support::wait_until([&] { return runs_ready(old_version()); }, 30s)) << main_program();
  }

  // Three crashes (SIGSEGV of the main process), each once the unit is online again: the next
  // start is in safe mode.
  void crash_into_safe_mode() {
    for (int crash = 1; crash <= 3; ++crash) {
      SCOPED_TRACE("crash " + std::to_string(crash));
      EXPECT_FALSE(has(last_status(), "\"safe_mode\"")) << last_status();
      size_t from = statuses();
      signal_main("SEGV");
      ASSERT_TRUE(back_online_after(from)) << "not online again after the crash";
    }
    ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"safe_mode\":true"); }, 30s)) << last_status();
    std::string status = last_status();
    EXPECT_TRUE(has(status, "\"safe_mode_reason\":\"3 abnormal ends within 120 s\"")) << status;
    EXPECT_TRUE(std::regex_search(status, std::regex(R"("last_exit":"(killed by|dumped core on) signal SEGV")"))) << status;
    EXPECT_TRUE(has(status, "\"estop\":true")) << status;
    EXPECT_TRUE(has(status, "\"estop_by\":\"safe mode\"")) << status;
    EXPECT_TRUE(has(runs(), "\"safe_mode\":true")) << runs();
  }

  // A re-arm of the latch the status shows works, and a drive then moves the throttle.
  void expect_rearm_and_drive(const std::string& name) {
    uint32_t latch = support::status_latch(last_status());
    EXPECT_EQ(ask(kControl + "rearm", support::rearm_request(latch), "rearm-" + name), R"({"result":"applied","code":0})");
    EXPECT_EQ(ask(kCommands, support::drive_command(1, 50), "drive-" + name), R"({"result":"applied","code":0})");
    EXPECT_TRUE(support::wait_until(
        [&] { return support::vcd_last(container_->path(kBase + "/trace.vcd"), "pwm21") == kSlow; }, 30s))
        << "no drive after the re-arm";
  }

  support::TempDir packages_{"rcunit-packages"};
};

// The real program as a newer version: it runs on trial and proves itself; a second update
// after it keeps only the version before it.
TEST_F(TrialUnderSystemd, AGoodVersionProvesItselfAndOnlyThePreviousIsKept) {
  boot_proven("update_trial_s = 15\n");
  size_t from = statuses();
  install(package("9.0.0"));
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"good\""}); }, 60s)) << state();
  EXPECT_TRUE(online_after(from, {"\"version\":\"9.0.0\""})) << last_status();
  std::string s = state();
  EXPECT_TRUE(has(s, "\"step\":\"done\"")) << s;
  EXPECT_TRUE(has(s, "\"version\":\"9.0.0\"")) << s;
  EXPECT_TRUE(has(s, "\"previous\":\"" + old_version() + "\"")) << s;
  EXPECT_TRUE(has(s, "\"starts\":1")) << s;
  EXPECT_EQ(link("good"), "versions/9.0.0");
  EXPECT_EQ(link("current"), "versions/9.0.0");
  EXPECT_EQ(support::read_file(container_->path(kBase + "/version.conf")), "9.0.0");
  EXPECT_EQ(versions(), (std::vector<std::string>{old_version(), "9.0.0"}));
  EXPECT_TRUE(runs_ready("9.0.0")) << main_program();

  // Proven now, it judges the next one: the version before the previous one goes.
  from = statuses();
  install(package("9.1.0"));
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"version\":\"9.1.0\"", "\"result\":\"good\""}); }, 60s))
      << state();
  EXPECT_TRUE(online_after(from, {"\"version\":\"9.1.0\""})) << last_status();
  EXPECT_TRUE(state_has({"\"previous\":\"9.0.0\""})) << state();
  EXPECT_EQ(link("good"), "versions/9.1.0");
  EXPECT_EQ(link("current"), "versions/9.1.0");
  EXPECT_EQ(versions(), (std::vector<std::string>{"9.0.0", "9.1.0"}));
  EXPECT_TRUE(runs_ready("9.1.0")) << main_program();
}

// New versions that end or hang before they are ready: rolled back by the proven version, which
// runs again.
struct BadVersion {
  const char* name;
  const char* program;
  const char* reason;  // the state's reason, a regular expression
};

void PrintTo(const BadVersion& v, std::ostream* os) { *os << v.name; }

class BadVersionUnderSystemd : public TrialUnderSystemd, public ::testing::WithParamInterface<BadVersion> {};

TEST_P(BadVersionUnderSystemd, IsRolledBackAndTheProvenVersionRunsAgain) {
  boot_proven("update_trial_s = 10\n");
  // A version that cannot be executed is rolled back by the launch of the same start, which
  // then comes online at once: its status may come before the test sees the rollback.
  size_t installed_at = statuses();
  install(package("9.0.0", GetParam().program));
  bool same_start = std::string(GetParam().name) == "CannotBeExecuted";
  expect_rolled_back(same_start ? installed_at : std::string::npos, "9.0.0", std::regex(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, BadVersionUnderSystemd,
    ::testing::Values(BadVersion{"ExitsAtOnce", "#!/bin/sh\nexit 4\n", "it ended with exit status 4"},
                      // As a version that refuses the unit's settings ends, before it counts a
                      // start of its trial: no safe mode's count, but an end all the same.
                      BadVersion{"ExitsRefusingItsSettings", "#!/bin/sh\nexit 7\n", "it ended with exit status 7"},
                      // Not even executed (no program format the kernel knows): the proven
                      // version that launches it runs on instead.
                      BadVersion{"CannotBeExecuted", "not a program\n", "it cannot be executed: Exec format error"},
                      // Never ready: the alarm the launch set ends it 10 s after the trial.
                      BadVersion{"HangsBeforeItIsReady", "#!/bin/sh\nwhile :; do sleep 1; done\n",
                                 "it was killed by signal ALRM"}),
    [](const ::testing::TestParamInfo<BadVersion>& info) { return std::string(info.param.name); });

// The real program that reaches no broker within its trial: it ends itself (exit status 76)
// and is rolled back; the proven version comes online once the broker is back.
TEST_F(TrialUnderSystemd, AVersionThatReachesNoBrokerIsRolledBack) {
  boot_proven("update_trial_s = 10\n");
  broker_.stop();
  install(package("9.0.0"));
  EXPECT_TRUE(support::wait_until([&] { return runs_ready("9.0.0"); }, 30s)) << main_program();
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"rolled back\""}); }, 90s)) << state();
  size_t from = statuses();
  broker_.start();
  expect_rolled_back(from, "9.0.0", std::regex("no broker within update_trial_s"));
  EXPECT_TRUE(has(container_->journal(kService), "status=76")) << "the trial version's own end";
}

// The real program, ready (READY=1) but not yet proven (no broker), crashes: rolled back.
TEST_F(TrialUnderSystemd, AVersionThatCrashesAfterItIsReadyIsRolledBack) {
  boot_proven("update_trial_s = 60\n");
  broker_.stop();
  install(package("9.0.0"));
  ASSERT_TRUE(support::wait_until([&] { return runs_ready("9.0.0") && state_has({"\"starts\":1"}); }, 30s))
      << main_program() << " " << state();
  signal_main("SEGV");
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"rolled back\""}); }, 60s)) << state();
  size_t from = statuses();
  broker_.start();
  expect_rolled_back(from, "9.0.0", std::regex("it (was killed by|dumped core on) signal SEGV"));
}

// The whole container killed (no ExecStopPost runs) while a version is on trial: each boot
// starts the trial version again and counts its start; once it has started three times without
// proving itself the launch rolls it back, and the proven version runs.
TEST_F(TrialUnderSystemd, AKilledTrialGoesOnAtTheNextBootAndEndsAfterThreeStarts) {
  // Long enough for the boots: the trial's end is a time on the clock, set by the install.
  boot_proven("update_trial_s = 120\n");
  broker_.stop();  // the trial version stays unproven
  install(package("9.0.0"));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start > 1) container_->boot();
    ASSERT_TRUE(support::wait_until(
        [&] { return runs_ready("9.0.0") && state_has({"\"starts\":" + std::to_string(start)}); }, 60s))
        << main_program() << " " << state();
    EXPECT_TRUE(state_has({"\"step\":\"trial\""})) << state();
    EXPECT_EQ(link("current"), "versions/9.0.0");
    container_->stop(0ms);
  }
  size_t from = statuses();
  broker_.start();
  container_->boot();
  expect_rolled_back(from, "9.0.0", std::regex("it started 3 times without proving itself"));
}

// Killed once during its trial, a version proves itself at the next boot.
TEST_F(TrialUnderSystemd, AKilledTrialProvesItselfAtTheNextBoot) {
  boot_proven("update_trial_s = 90\n");
  broker_.stop();
  install(package("9.0.0"));
  ASSERT_TRUE(support::wait_until([&] { return runs_ready("9.0.0") && state_has({"\"starts\":1"}); }, 30s))
      << main_program() << " " << state();
  container_->stop(0ms);
  size_t from = statuses();
  broker_.start();
  container_->boot();
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"good\""}); }, 60s)) << state();
  EXPECT_TRUE(online_after(from, {"\"version\":\"9.0.0\""})) << last_status();
  EXPECT_TRUE(state_has({"\"starts\":2", "\"step\":\"done\""})) << state();
  EXPECT_EQ(link("good"), "versions/9.0.0");
  EXPECT_EQ(link("current"), "versions/9.0.0");
}

// A stop by the service manager ends no trial: the version is started again on trial, counts
// the start, and proves itself once it can.
TEST_F(TrialUnderSystemd, ARestartDuringTheTrialLetsItGoOn) {
  boot_proven("update_trial_s = 60\n");
  broker_.stop();
  install(package("9.0.0"));
  ASSERT_TRUE(support::wait_until([&] { return runs_ready("9.0.0") && state_has({"\"starts\":1"}); }, 30s))
      << main_program() << " " << state();
  support::CommandResult r = container_->run({"systemctl", "restart", kService});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(support::wait_until([&] { return runs_ready("9.0.0") && state_has({"\"starts\":2"}); }, 30s))
      << main_program() << " " << state();
  EXPECT_TRUE(state_has({"\"step\":\"trial\""})) << state();
  size_t from = statuses();
  broker_.start();
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"good\""}); }, 60s)) << state();
  EXPECT_TRUE(online_after(from, {"\"version\":\"9.0.0\""})) << last_status();
  EXPECT_EQ(link("good"), "versions/9.0.0");
  EXPECT_TRUE(has(runs(), "\"abnormal\":[]")) << runs();
}

// Three crashes within safe_mode_window_s: the next start is in safe mode, latched, refusing
// drives and re-arms, until the request safe_mode clears it; then a re-arm works and it drives.
TEST_F(TrialUnderSystemd, ThreeCrashesPutTheUnitInSafeModeUntilARequestClearsIt) {
  boot_proven("sim_trace = " + kBase + "/trace.vcd\n");
  ASSERT_NO_FATAL_FAILURE(crash_into_safe_mode());
  std::string status = last_status();
  EXPECT_EQ(ask(kCommands, support::drive_command(1, 50), "drive1"),
            R"({"result":"refused","code":40,"reason":"emergency stop latched"})");
  EXPECT_EQ(ask(kCommands, support::pin_command(23, 1), "pin1"),
            R"({"result":"refused","code":40,"reason":"emergency stop latched"})");
  uint32_t latch = support::status_latch(status);
  ASSERT_NE(latch, 0u) << status;
  EXPECT_TRUE(std::regex_match(ask(kControl + "rearm", support::rearm_request(latch), "rearm1"),
                               std::regex(R"(\{"result":"refused","code":43,.*safe mode.*\})")));

  // It stays in safe mode across a restart.
  size_t from = statuses();
  support::CommandResult restarted = container_->run({"systemctl", "restart", kService});
  ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.err;
  ASSERT_TRUE(back_online_after(from)) << "not online again after the restart";
  EXPECT_TRUE(has(last_status(), "\"safe_mode\":true")) << last_status();
  EXPECT_TRUE(has(last_status(), "\"safe_mode_reason\":\"3 abnormal ends within 120 s\"")) << last_status();

  EXPECT_EQ(ask(kControl + "safe_mode", support::control_request(support::Head(), R"(,"body":{"clear":true})"), "clear"),
            R"({"result":"applied","code":0})");
  ASSERT_TRUE(support::wait_until([&] { return !has(last_status(), "\"safe_mode\""); }, 30s)) << last_status();
  EXPECT_TRUE(has(last_status(), "\"estop_by\":\"safe mode\"")) << "the latch stays until a re-arm: " << last_status();
  EXPECT_TRUE(has(runs(), "\"abnormal\":[]")) << runs();
  EXPECT_TRUE(has(runs(), "\"safe_mode\":false")) << runs();

  expect_rearm_and_drive("cleared");
}

// Updates work in safe mode, and one that proves itself ends it; the latch stays until a re-arm.
TEST_F(TrialUnderSystemd, AnUpdateThatProvesItselfEndsTheSafeMode) {
  boot_proven("update_trial_s = 30\nsim_trace = " + kBase + "/trace.vcd\n");
  ASSERT_NO_FATAL_FAILURE(crash_into_safe_mode());
  install(package("9.0.0"));
  ASSERT_TRUE(support::wait_until([&] { return state_has({"\"result\":\"good\""}); }, 60s)) << state();
  ASSERT_TRUE(support::wait_until(
      [&] {
        std::string s = last_status();
        return has(s, "\"version\":\"9.0.0\"") && !has(s, "\"safe_mode\"");
      },
      30s))
      << last_status();
  EXPECT_TRUE(has(last_status(), "\"estop_by\":\"safe mode\"")) << "the latch stays until a re-arm: " << last_status();
  EXPECT_TRUE(has(runs(), "\"abnormal\":[]")) << runs();
  EXPECT_TRUE(has(runs(), "\"safe_mode\":false")) << runs();
  expect_rearm_and_drive("updated");
}

// Not counted: the service manager's restarts and a requested reboot. The reboot here restarts
// the service as a shutdown stops it: a second later, from a timer of its own, so that the
// command has ended (and the reply gone out) before the stop's signal reaches the service's
// processes, as with a real reboot's command, which returns once the shutdown is queued.
TEST_F(TrialUnderSystemd, StopsByTheServiceManagerAndARebootNeverPutTheUnitInSafeMode) {
  boot_proven("", "systemd-run --quiet --on-active=1 systemctl restart " + kService);
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    size_t from = statuses();
    support::CommandResult r = container_->run({"systemctl", "restart", kService});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(back_online_after(from)) << "not online again after the restart";
  }
  size_t from = statuses();
  EXPECT_EQ(ask(kCommands, support::plain_command(1), "reboot"), R"({"result":"applied","code":0})");
  ASSERT_TRUE(back_online_after(from)) << "not online again after the reboot";
  auto seen = watcher_->messages_on(kStatus);
  EXPECT_TRUE(std::any_of(seen.begin() + static_cast<long>(from), seen.end(),
                          [](const support::Message& m) { return has(m.payload, "\"reason\":\"rebooting\""); }))
      << "no goodbye of the reboot";
  EXPECT_EQ(container_->unit_property(kService, "NRestarts"), "0") << "restarted by Restart=always";
  EXPECT_FALSE(has(last_status(), "\"safe_mode\"")) << last_status();
  EXPECT_FALSE(has(last_status(), "\"estop\":true")) << last_status();
  std::string r = runs();
  EXPECT_TRUE(has(r, "\"abnormal\":[]")) << r;
  EXPECT_TRUE(has(r, "\"safe_mode\":false")) << r;
  // Four ends recorded, none of them abnormal.
  EXPECT_EQ(support::log_count(container_->path(kBase), "WARN", "received Terminated: outputs returned to rest, stopping"), 4);
}

}  // namespace
