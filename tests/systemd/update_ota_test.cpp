// Updates over the air under a real systemd (tests/support/systemd_root.h): the proven version
// installed from the build's package takes the control request update, downloads a newer signed
// package from an HTTPS server on the host's loopback (the container shares the host's
// network), switches to it and ends with 75; Restart=always starts the new version through
// --launch, and it proves itself. A manifest signed by another key is refused by the running
// service, which runs on. In safe mode an update still works, and one that proves itself ends
// the safe mode. A rollout by the fleet's tool halts at the first unit that rolls back.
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

#include "broker.h"
#include "command.h"
#include "config_server.h"
#include "mqtt_client.h"
#include "service_fixture.h"
#include "support.h"
#include "systemd_root.h"
#include "vcd.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace service_test;

const std::string kNew = "9.0.0";

std::string sign_tool() { return std::string(RCUNIT_SOURCE_DIR) + "/tools/rcunit-sign"; }

void check(const support::CommandResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

// The fleet's key and another, a test CA, the build's package repacked as a newer version, and
// the HTTPS server that serves it.
class Server {
 public:
  Server() {
    check(support::run_command({sign_tool(), "keygen", dir_.file("fleet.key"), dir_.file("fleet.pub")}), "keygen");
    check(support::run_command({sign_tool(), "keygen", dir_.file("other.key"), dir_.file("other.pub")}), "keygen");
    support::make_tls_files(tls_.path());
    fs::create_directory(served());
    // The real program under another version.
    repack(dir_.file("tree"), kNew, "", served() + "/" + file());
    server_ = std::make_unique<support::ConfigServer>(
        server_dir_.path(), std::vector<std::string>{"--serve", served(), "--cert", tls_.file("server.crt"), "--key",
                                                     tls_.file("server.key")});
  }
  std::string served() const { return dir_.file("served"); }
  std::string file() const { return "rcunit_" + kNew + ".deb"; }
  std::string url() const { return server_->url() + "/" + file(); }
  std::string public_key() const { return dir_.file("fleet.pub"); }
  std::string ca() const { return tls_.file("ca.crt"); }
  // The package's manifest, signed with the fleet's key or the other one.
  std::string manifest(bool other_key = false) const {
    support::CommandResult r = support::run_command(
        {sign_tool(), "manifest", dir_.file(other_key ? "other.key" : "fleet.key"), served() + "/" + file()});
    check(r, "rcunit-sign manifest");
    return trimmed(r.out);
  }
  std::string request(bool other_key = false) const {
    return support::control_request({}, ",\"body\":{\"url\":" + support::json_string(url()) +
                                            ",\"manifest\":" + manifest(other_key) + "}");
  }
  std::string log() const { return server_->output(); }
  // Whether the package was asked for.
  bool downloaded() const {
    auto all = server_->requests();
    return std::any_of(all.begin(), all.end(), [&](const support::RecordedRequest& r) {
      return r.method == "GET" && r.path == "/" + file();
    });
  }

 private:
  support::TempDir dir_{"rcunit-ota"}, tls_{"rcunit-ota-tls"}, server_dir_{"rcunit-ota-server"};
  std::unique_ptr<support::ConfigServer> server_;
};

// The build's package installed before the boot, and the unit provisioned as ID `id` with the
// fleet's key and the server's CA, its broker on the host's loopback.
void provision(support::Container& container, const std::string& id, int broker_port, const Server& server,
               const std::string& more_settings) {
  support::CommandResult installed = container.install(RCUNIT_TEST_PACKAGE);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_TRUE(support::exists(container.path(kBase + "/version.conf"))) << "postinst made no base directory";
  support::write_file(container.path(kBase + "/Deviceld.txt"), id + "\n");
  support::write_file(container.path(kBase + "/thermal"), "45000\n");
  support::write_file(container.path(kBase + "/fleet.pub"), support::read_file(server.public_key()), 0644);
  support::write_file(container.path(kBase + "/ca.pem"), support::read_file(server.ca()), 0644);
  std::string settings = "broker_host = 127.0.0.1\nbroker_port = " + std::to_string(broker_port) +
                         "\nstartup_pause_s = 0\nmqtt_start_delay_s = 0\ncommand_quiet_s = 0\n"
                         "config_url = http://127.0.0.1:1\nhttp_connect_timeout_s = 5\nhttp_timeout_s = 60\n"
                         "thermal_file = " + kBase + "/thermal\ndesktop_user = root\nreboot_command = true\n"
                         "update_public_key = " + kBase + "/fleet.pub\nupdate_cafile = " + kBase + "/ca.pem\n"
                         "update_trial_s = 60\nsim_trace = " + kBase + "/trace.vcd\n" + more_settings;
  support::write_file(container.path(kBase + "/rcunit.conf"), settings, 0600);
}

class UpdateUnderSystemd : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<Server>();
  }
  std::string more_on_failure() const override { return "--- the package server:\n" + (server_ ? server_->log() : ""); }

  // The build's package installed before the boot, the unit provisioned, the boot; returns once
  // the proven version is online.
  void boot_proven(const std::string& more_settings = "") {
    ASSERT_NO_FATAL_FAILURE(provision(*container_, kId, broker_.port(), *server_, more_settings));
    size_t from = statuses();
    container_->boot();
    ASSERT_TRUE(online_after(from, {"\"version\":\"" + old_version() + "\""})) << "the proven version is not online";
  }

  // The good update over the air: applied, the service starts the new version, which proves
  // itself; the proven version before it is kept, and nothing else.
  void expect_good_update() {
    size_t from = statuses();
    // Applied once switched: the download of the whole package and its unpacking come first.
    EXPECT_EQ(ask(kControl + "update", server_->request(), "update-good", 120s), R"({"result":"applied","code":0})");
    ASSERT_TRUE(support::wait_until([&] { return has(state(), "\"result\":\"good\""); }, 90s)) << state();
    EXPECT_TRUE(online_after(from, {"\"version\":\"" + kNew + "\"",
                                    "\"update\":{\"version\":\"" + kNew + "\",\"step\":\"done\",\"result\":\"good\""}))
        << last_status();
    std::string s = state();
    EXPECT_TRUE(has(s, "\"step\":\"done\"")) << s;
    EXPECT_TRUE(has(s, "\"version\":\"" + kNew + "\"")) << s;
    EXPECT_TRUE(has(s, "\"previous\":\"" + old_version() + "\"")) << s;
    EXPECT_EQ(link("current"), "versions/" + kNew);
    EXPECT_EQ(link("good"), "versions/" + kNew);
    EXPECT_EQ(trimmed(support::read_file(container_->path(kBase + "/version.conf"))), kNew);
    EXPECT_EQ(versions(), (std::vector<std::string>{old_version(), kNew}));
    EXPECT_TRUE(support::wait_until([&] { return runs_ready(kNew); }, 30s)) << main_program();
    // The old version ended itself for the switch; the manager started the new one.
    EXPECT_TRUE(has(container_->journal(kService), "status=75")) << "no end for the switch";
    EXPECT_TRUE(server_->downloaded()) << "the package was not fetched from the server:\n" << server_->log();

    // The status followed every step, in order, the trial's end told by the new version.
    std::vector<std::string> steps;
    std::regex step("\"update\":\\{\"version\":\"" + kNew + "\",\"step\":\"([a-z ]+)\",\"result\":\"([a-z ]*)\"");
    auto seen = watcher_->messages_on(kStatus);
    for (size_t i = from; i < seen.size(); ++i) {
      std::smatch m;
      if (!std::regex_search(seen[i].payload, m, step)) continue;
      std::string shown = m[1].str() + (m[2].str().empty() ? "" : " " + m[2].str());
      if (steps.empty() || steps.back() != shown) steps.push_back(shown);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"downloading", "checking", "unpacking", "switching", "trial", "done good"}));

    // What a client that comes later is told: the new version, proven, retained.
    support::MqttClient later(broker_);
    ASSERT_TRUE(later.connected());
    later.subscribe(kStatus);
    ASSERT_TRUE(support::wait_until([&] { return !later.messages_on(kStatus).empty(); }, 30s)) << "no retained status";
    support::Message retained = later.messages_on(kStatus).front();
    EXPECT_TRUE(retained.retain);
    EXPECT_TRUE(has(retained.payload, "\"status\":\"online\"")) << retained.payload;
    EXPECT_TRUE(has(retained.payload, "\"version\":\"" + kNew + "\"")) << retained.payload;
    EXPECT_TRUE(has(retained.payload, "\"update\":{\"version\":\"" + kNew + "\",\"step\":\"done\",\"result\":\"good\",\"reason\":\"\"}"))
        << retained.payload;
  }

  // Three crashes (SIGSEGV of the main process), each once the unit is online again: the next
  // start is in safe mode.
  void crash_into_safe_mode() {
    for (int crash = 1; crash <= 3; ++crash) {
      SCOPED_TRACE("crash " + std::to_string(crash));
      size_t from = statuses();
      signal_main("SEGV");
      ASSERT_TRUE(back_online_after(from)) << "not online again after the crash";
    }
    ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"safe_mode\":true"); }, 30s)) << last_status();
    EXPECT_TRUE(has(last_status(), "\"estop_by\":\"safe mode\"")) << last_status();
    EXPECT_TRUE(has(runs(), "\"safe_mode\":true")) << runs();
  }

  std::unique_ptr<Server> server_;
};

// A manifest signed by another key is refused by the running service, which switches nothing
// and runs on; the same package signed by the fleet's key is then taken and proves itself.
TEST_F(UpdateUnderSystemd, AForeignSignatureIsRefusedAndTheFleetsOneProvesItself) {
  ASSERT_NO_FATAL_FAILURE(boot_proven());
  std::string pid = main_pid();
  size_t from = statuses();
  EXPECT_EQ(ask(kControl + "update", server_->request(true), "update-foreign"),
            R"({"result":"refused","code":61,"reason":"the manifest's signature does not verify with update_public_key"})");
  EXPECT_FALSE(support::exists(container_->path(kBase + "/update/state.json"))) << state();
  EXPECT_EQ(link("current"), "versions/" + old_version());
  EXPECT_EQ(link("good"), "versions/" + old_version());
  EXPECT_EQ(versions(), std::vector<std::string>{old_version()});
  EXPECT_TRUE(runs_ready(old_version())) << main_program();
  EXPECT_EQ(main_pid(), pid) << "the service was restarted";
  auto seen = watcher_->messages_on(kStatus);
  EXPECT_TRUE(std::none_of(seen.begin() + static_cast<long>(from), seen.end(),
                           [](const support::Message& m) { return has(m.payload, "\"status\":\"offline\""); }))
      << last_status();
  EXPECT_TRUE(has(last_status(), "\"version\":\"" + old_version() + "\"")) << last_status();

  ASSERT_NO_FATAL_FAILURE(expect_good_update());
  EXPECT_TRUE(has(runs(), "\"abnormal\":[]")) << "the switch's end counted as abnormal: " << runs();
}

// In safe mode an update still works; proven, it ends the safe mode, and the latch stays until
// a re-arm, after which the unit drives.
TEST_F(UpdateUnderSystemd, AnUpdateInSafeModeProvesItselfAndEndsTheSafeMode) {
  ASSERT_NO_FATAL_FAILURE(boot_proven());
  ASSERT_NO_FATAL_FAILURE(crash_into_safe_mode());
  ASSERT_NO_FATAL_FAILURE(expect_good_update());
  ASSERT_TRUE(support::wait_until([&] { return !has(last_status(), "\"safe_mode\""); }, 30s)) << last_status();
  std::string status = last_status();
  EXPECT_TRUE(has(status, "\"version\":\"" + kNew + "\"")) << status;
  EXPECT_TRUE(has(status, "\"estop_by\":\"safe mode\"")) << "the latch stays until a re-arm: " << status;
  EXPECT_TRUE(has(runs(), "\"abnormal\":[]")) << runs();
  EXPECT_TRUE(has(runs(), "\"safe_mode\":false")) << runs();
  EXPECT_EQ(ask(kCommands, support::drive_command(1, 50), "drive-latched"),
            R"({"result":"refused","code":40,"reason":"emergency stop latched"})");

  uint32_t latch = support::status_latch(status);
  ASSERT_NE(latch, 0u) << status;
  EXPECT_EQ(ask(kControl + "rearm", support::rearm_request(latch), "rearm"), R"({"result":"applied","code":0})");
  EXPECT_EQ(ask(kCommands, support::drive_command(1, 50), "drive"), R"({"result":"applied","code":0})");
  EXPECT_TRUE(support::wait_until(
      [&] { return support::vcd_last(container_->path(kBase + "/trace.vcd"), "pwm21") == kSlow; }, 30s))
      << "no drive after the re-arm";
}

// ---------------------------------------------------------------------------------------------
// A rollout with the real tool (tools/rcunit-rollout) over five real units in waves of 1, 1 and 3.
// The first two run under systemd, each in a container of its own; the last three are the
// program on the host, which a rollout that halts in time never reaches.

const std::vector<std::string> kFleet = {"AB0101WAVE0001", "AB0101WAVE0002", "AB0101WAVE0003", "AB0101WAVE0004",
                                         "AB0101WAVE0005"};

class RolloutUnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    bool skip = false;
    std::string why = support::systemd_tests_ready(RCUNIT_SYSTEMD_ROOT, RCUNIT_TEST_PACKAGE, RCUNIT_BINARY, skip);
    if (skip) GTEST_SKIP() << why;
    ASSERT_TRUE(why.empty()) << why;
    server_ = std::make_unique<Server>();
    watcher_ = std::make_unique<support::MqttClient>(broker_);
    ASSERT_TRUE(watcher_->connected());
    watcher_->subscribe("status/+");
    watcher_->subscribe("app2dev/+/control/#");
    for (int i = 0; i < 2; ++i) containers_.push_back(std::make_unique<support::Container>(RCUNIT_SYSTEMD_ROOT));
  }

  void TearDown() override {
    for (size_t i = 0; i < containers_.size() && HasFailure(); ++i) {
      support::Container& c = *containers_[i];
      std::cerr << "--- " << kFleet[i] << ": journal of " << kService << ":\n" << c.journal(kService)
                << "--- the unit's log:\n" << support::read_file(c.path(kBase + "/log/log.log"))
                << "--- update/state.json: " << support::read_file(c.path(kBase + "/update/state.json"));
    }
    for (auto& c : containers_) EXPECT_TRUE(c->stop()) << "the container did not halt by itself:\n" << c->console();
  }

  std::string last_status(const std::string& id) const {
    auto s = watcher_->messages_on("status/" + id);
    return s.empty() ? "" : s.back().payload;
  }
  bool online(const std::string& id, const std::string& version) {
    return support::online_after(*watcher_, "status/" + id, 0, {"\"version\":\"" + version + "\""}, 90s);
  }
  std::string state(size_t unit) const {
    return support::read_file(containers_[unit]->path(kBase + "/update/state.json"));
  }
  std::string link(size_t unit, const std::string& name) const {
    std::error_code ec;
    return fs::read_symlink(containers_[unit]->path(kBase + "/" + name), ec).string();
  }

  support::Broker broker_{support::BrokerKind::mosquitto, "", "", ""};
  std::unique_ptr<Server> server_;
  std::unique_ptr<support::MqttClient> watcher_;
  std::vector<std::unique_ptr<support::Container>> containers_;
  support::TempDir host_bases_[3] = {support::TempDir{"rcunit-wave-3"}, support::TempDir{"rcunit-wave-4"},
                                     support::TempDir{"rcunit-wave-5"}};
  std::vector<std::unique_ptr<support::Unit>> host_units_;
  support::TempDir files_{"rcunit-rollout"};
};

// The second unit's power monitor is gone before the rollout, so that the new version, which
// starts without it, fails its self-test; the version before it goes on without it, as it did.
TEST_F(RolloutUnderSystemd, TheSecondUnitsRollbackHaltsItAndTheLastThreeAreNeverSent) {
  ASSERT_NO_FATAL_FAILURE(provision(*containers_[0], kFleet[0], broker_.port(), *server_, "update_trial_s = 30\n"));
  ASSERT_NO_FATAL_FAILURE(
      provision(*containers_[1], kFleet[1], broker_.port(), *server_, "update_trial_s = 30\nbattery_low_v = 10\n"));
  for (auto& c : containers_) c->boot();
  for (size_t i = 0; i < 3; ++i) {
    const support::TempDir& base = host_bases_[i];
    support::write_file(base.file("Deviceld.txt"), kFleet[2 + i] + "\n");
    support::write_file(base.file("version.conf"), old_version());
    std::map<std::string, std::string> env = broker_.unit_env();
    env["RCUNIT_UPDATE_PUBLIC_KEY"] = server_->public_key();
    env["RCUNIT_UPDATE_CAFILE"] = server_->ca();
    host_units_.push_back(std::make_unique<support::Unit>(base.path() + "/", env));
  }
  for (const std::string& id : kFleet) ASSERT_TRUE(online(id, old_version())) << id << " is not online";
  support::write_file(containers_[1]->path(kBase + "/sim_ina226"), "present = 0\n");

  support::write_file(files_.file("manifest.json"), server_->manifest());
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(RCUNIT_SOURCE_DIR) + "/tools/rcunit-rollout",
                                   "--broker", "127.0.0.1:" + std::to_string(broker_.port()),
                                   "--url", server_->url(), "--manifest", files_.file("manifest.json"),
                                   "--waves", "1,1,3", "--timeout-s", "240"};
  argv.insert(argv.end(), kFleet.begin(), kFleet.end());
  support::CommandResult r = support::run_command(argv, 10min);
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  // Each unit's progress, the halt naming the unit and why, and no third wave.
  const std::string why = "rolled back: the self-test failed: the power monitor does not answer";
  std::vector<std::string> expected = {"wave 1 of 3: 1 unit", kFleet[0] + " good " + kNew,
                                       "wave 2 of 3: 1 unit", kFleet[1] + " FAILED " + why,
                                       "halted: " + kFleet[1] + " failed: " + why, "3 units not sent the update"};
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = r.out.find(line + "\n", at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << r.out;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_FALSE(has(r.out, "wave 3")) << r.out;
  for (const char* step : {" downloading", " switching", " trial"}) EXPECT_TRUE(has(r.out, kFleet[1] + step)) << r.out;

  // The first unit runs the new version, proven; the second the proven one, which says why.
  EXPECT_TRUE(has(state(0), "\"version\":\"" + kNew + "\",\"previous\":\"" + old_version() + "\",\"result\":\"good\""))
      << state(0);
  EXPECT_EQ(link(0, "good"), "versions/" + kNew);
  EXPECT_TRUE(support::wait_until([&] { return service_runs(*containers_[0], kNew); }, 30s))
      << service_program(*containers_[0]);
  EXPECT_TRUE(has(state(1), "\"result\":\"rolled back\"")) << state(1);
  EXPECT_EQ(link(1, "current"), "versions/" + old_version());
  EXPECT_EQ(link(1, "good"), "versions/" + old_version());
  EXPECT_TRUE(support::wait_until([&] { return service_runs(*containers_[1], old_version()); }, 30s))
      << service_program(*containers_[1]);
  EXPECT_TRUE(has(last_status(kFleet[1]), "\"version\":\"" + old_version() + "\"")) << last_status(kFleet[1]);
  EXPECT_TRUE(has(support::read_file(containers_[1]->path(kBase + "/log/log.log")),
                  "Version " + kNew + " failed its trial: the self-test failed: the power monitor does not answer"));

  // The last three: never sent a request, nothing of an update on them.
  for (size_t i = 2; i < kFleet.size(); ++i) {
    SCOPED_TRACE(kFleet[i]);
    EXPECT_TRUE(watcher_->messages_on("app2dev/" + kFleet[i] + "/control/update").empty());
    EXPECT_FALSE(has(last_status(kFleet[i]), "\"update\"")) << last_status(kFleet[i]);
    EXPECT_FALSE(support::exists(host_bases_[i - 2].file("versions")));
    EXPECT_TRUE(host_units_[i - 2]->running()) << host_units_[i - 2]->err();
  }
  EXPECT_EQ(watcher_->messages_on("app2dev/" + kFleet[0] + "/control/update").size(), 1u);
  EXPECT_EQ(watcher_->messages_on("app2dev/" + kFleet[1] + "/control/update").size(), 1u);
}

}  // namespace
