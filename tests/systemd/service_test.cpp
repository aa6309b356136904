// The package on Debian under a real systemd (tests/support/systemd_root.h): installed as on a
// unit, the service that its postinst enabled starts at boot and the unit comes online on the
// test's broker; a unit whose watchdog stops is killed by systemd and started again; a stop
// ends it at rest, and it stays down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "service_fixture.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

using namespace service_test;

const std::string kRest = "rcunit --rest: model 0101 at rest";

bool online(const support::Message& m) { return m.payload.find("\"status\":\"online\"") != std::string::npos; }
bool offline(const support::Message& m) { return m.payload.find("\"status\":\"offline\"") != std::string::npos; }

// The position of `text` in the journal at or after `from`; npos when it is not there.
size_t find_after(const std::string& journal, const std::string& text, size_t from) {
  return from == std::string::npos ? std::string::npos : journal.find(text, from);
}

class ServiceUnderSystemd : public ServiceFixture {
 protected:
  // The package installed, the unit's ID and settings in the base directory that postinst made,
  // then the boot.
  void boot(const std::string& more_settings = "") {
    support::CommandResult installed = container_->install(RCUNIT_TEST_PACKAGE);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_TRUE(support::exists(container_->path(kBase + "/version.conf"))) << "postinst made no base directory";
    provision(more_settings);
    container_->boot();
  }

  // The ID file and the settings that point the unit at this test's broker.
  void provision(const std::string& more_settings = "") {
    std::error_code ec;
    std::filesystem::create_directories(container_->path(kBase), ec);
    support::write_file(container_->path(kBase + "/Deviceld.txt"), kId + "\n");
    support::write_file(container_->path(kBase + "/thermal"), "45000\n");
    // On the host's network: the broker of this test, and nothing else of the host's.
    std::string settings = "broker_host = 127.0.0.1\nbroker_port = " + std::to_string(broker_.port()) +
                           "\nstartup_pause_s = 0\nmqtt_start_delay_s = 0\ncommand_quiet_s = 0\n"
                           "config_url = http://127.0.0.1:1\nhttp_connect_timeout_s = 2\nhttp_timeout_s = 5\n"
                           "thermal_file = " + kBase + "/thermal\ndesktop_user = root\nreboot_command = true\n" +
                           more_settings;
    support::write_file(container_->path(kBase + "/rcunit.conf"), settings, 0600);
  }

  int count(bool (*which)(const support::Message&)) {
    int n = 0;
    for (const support::Message& m : watcher_->messages_on(kStatus)) n += which(m);
    return n;
  }

};

TEST_F(ServiceUnderSystemd, TheBootStartsTheEnabledServiceAndTheUnitComesOnline) {
  boot();
  ASSERT_TRUE(support::wait_until([&] { return count(online) > 0; }, 60s)) << "no \"online\" on " << kStatus;
  auto first = watcher_->messages_on(kStatus).front();
  EXPECT_NE(first.payload.find("\"version\":\"1.0.0\""), std::string::npos)
      << "the version postinst installed: " << first.payload;
  EXPECT_NE(first.payload.find("\"model\":\"0101\""), std::string::npos) << first.payload;

  EXPECT_EQ(container_->run({"systemctl", "is-enabled", kService}).out, "enabled\n");
  // Type=notify: active only once the program has said READY=1.
  EXPECT_EQ(container_->unit_property(kService, "ActiveState"), "active");
  EXPECT_EQ(container_->unit_property(kService, "SubState"), "running");
  EXPECT_EQ(container_->unit_property(kService, "NRestarts"), "0");
  // The boot ends with the service up: its start waits for nothing that never comes.
  std::string state = container_->wait_booted();
  EXPECT_TRUE(state == "running" || state == "degraded") << state;
}

TEST_F(ServiceUnderSystemd, AStalledWatchdogIsKilledByTheServiceManagerAndStartedAgain) {
  // The command watchdog's loop stops 3 s after the start, and its keep-alive with it.
  boot("sim_stall_watchdog_s = 3\n");
  ASSERT_TRUE(support::wait_until([&] { return count(online) > 0; }, 60s)) << "no \"online\" on " << kStatus;
  // Killed: the broker publishes the will; RestartSec=5 later it is online again.
  ASSERT_TRUE(support::wait_until([&] { return count(offline) > 0 && count(online) > 1; }, 90s))
      << "not online again after the watchdog's kill";
  std::vector<support::Message> seen = watcher_->messages_on(kStatus);
  size_t lost = 0;
  while (lost < seen.size() && !offline(seen[lost])) ++lost;
  ASSERT_LT(lost, seen.size());
  EXPECT_NE(seen[lost].payload.find("\"reason\":\"lost\""), std::string::npos) << "the will: " << seen[lost].payload;

  std::string journal = container_->journal(kService);
  size_t timeout = journal.find("rcunit.service: Watchdog timeout (limit ");
  size_t abort = find_after(journal, "with signal SIGABRT", timeout);
  size_t result = find_after(journal, "rcunit.service: Failed with result 'watchdog'.", abort);
  size_t rest = find_after(journal, kRest, abort);
  size_t restart = find_after(journal, "rcunit.service: Scheduled restart job, restart counter is at 1.", rest);
  EXPECT_NE(timeout, std::string::npos) << journal;
  EXPECT_NE(abort, std::string::npos) << "SIGABRT after the timeout:\n" << journal;
  EXPECT_NE(result, std::string::npos) << journal;
  EXPECT_NE(rest, std::string::npos) << "ExecStopPost's --rest after the kill:\n" << journal;
  EXPECT_NE(restart, std::string::npos) << "the restart after the rest:\n" << journal;
  EXPECT_TRUE(support::log_has(container_->path(kBase), "WARN", "sim_stall_watchdog_s: the command watchdog stops here"));
}

TEST_F(ServiceUnderSystemd, AStopEndsTheUnitAtRestAndItStaysDown) {
  boot();
  ASSERT_TRUE(support::wait_until([&] { return count(online) > 0; }, 60s)) << "no \"online\" on " << kStatus;
  support::CommandResult stopped = container_->run({"systemctl", "stop", kService});
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;

  // Restart=always restarts after any end but a stop: nothing is scheduled (no "auto-restart").
  EXPECT_EQ(container_->unit_property(kService, "ActiveState"), "inactive");
  EXPECT_EQ(container_->unit_property(kService, "SubState"), "dead");
  EXPECT_EQ(container_->unit_property(kService, "Result"), "success");
  EXPECT_EQ(container_->unit_property(kService, "NRestarts"), "0");
  EXPECT_EQ(container_->run({"systemctl", "list-jobs", "--no-legend", kService}).out, "");

  EXPECT_EQ(support::log_count(container_->path(kBase), "WARN", "received Terminated: outputs returned to rest, stopping"), 1);
  std::string journal = container_->journal(kService);
  size_t stopping = journal.find("Stopping rcunit.service");
  size_t rest = find_after(journal, kRest, stopping);
  EXPECT_NE(rest, std::string::npos) << "ExecStopPost's --rest after the stop:\n" << journal;
  EXPECT_NE(find_after(journal, "Stopped rcunit.service", rest), std::string::npos) << journal;
  // The goodbye: "offline" stands as the last word on the status topic.
  auto last_is_offline = [&] {
    std::vector<support::Message> seen = watcher_->messages_on(kStatus);
    return !seen.empty() && offline(seen.back());
  };
  EXPECT_TRUE(support::wait_until([&] { return watcher_->sync() && last_is_offline(); }, 20s));
}

// postinst and prerm under a running systemd, as on a unit that is updated by hand: the first
// install starts the service, one over it restarts it, a removal stops it and masks it.
TEST_F(ServiceUnderSystemd, InstallUpgradeAndRemoveOnARunningSystem) {
  // A unit provisioned before its package: postinst keeps the settings it finds.
  provision();
  container_->boot();
  std::string state = container_->wait_booted();
  ASSERT_TRUE(state == "running" || state == "degraded") << state;

  support::CommandResult installed = container_->install(RCUNIT_TEST_PACKAGE);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_TRUE(support::wait_until([&] { return count(online) > 0; }, 60s)) << "postinst did not start the service";
  EXPECT_EQ(container_->unit_property(kService, "ActiveState"), "active");
  EXPECT_EQ(container_->run({"systemctl", "is-enabled", kService}).out, "enabled\n");
  std::string first_pid = container_->unit_property(kService, "MainPID");

  support::CommandResult again = container_->install(RCUNIT_TEST_PACKAGE);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  ASSERT_TRUE(support::wait_until([&] { return count(offline) > 0 && count(online) > 1; }, 60s))
      << "the upgrade did not restart the service";
  EXPECT_EQ(container_->unit_property(kService, "ActiveState"), "active");
  EXPECT_NE(container_->unit_property(kService, "MainPID"), first_pid);
  std::string journal = container_->journal(kService);
  size_t stopping = journal.find("Stopping rcunit.service");
  EXPECT_NE(find_after(journal, kRest, stopping), std::string::npos) << "no rest at the restart:\n" << journal;

  support::CommandResult removed = container_->run({"dpkg", "--remove", "rcunit"}, std::chrono::minutes(2));
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(container_->unit_property(kService, "ActiveState"), "inactive");
  EXPECT_EQ(container_->unit_property(kService, "LoadState"), "masked");
  auto last_is_offline = [&] {
    std::vector<support::Message> seen = watcher_->messages_on(kStatus);
    return !seen.empty() && offline(seen.back());
  };
  EXPECT_TRUE(support::wait_until([&] { return watcher_->sync() && last_is_offline(); }, 20s));
  EXPECT_FALSE(support::exists(container_->path("/usr/bin/rcunit")));
  EXPECT_TRUE(support::exists(container_->path(kBase + "/Deviceld.txt"))) << "a removal keeps the ID";
}

}  // namespace
