// What the tests of the unit's service under a real systemd (tests/support/systemd_root.h)
// share: the unit's names, the build's package and its version, that package made again as
// another version, and a fixture of one container, a broker on the host's loopback (which the
// container shares) and a client that watches the unit's status and replies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "support.h"
#include "systemd_root.h"

namespace service_test {

using namespace std::chrono_literals;

inline const std::string kId = "AB0101CDEFGHIJ";  // car 0101
inline const std::string kStatus = "status/" + kId;
inline const std::string kCommands = "app2dev/" + kId;
inline const std::string kControl = "app2dev/" + kId + "/control/";
inline const std::string kReplies = "reply/" + kId + "/";
inline const std::string kBase = RCUNIT_PACKAGE_BASE_DIR;
inline const std::string kService = "rcunit.service";

// Car 0101: forward 50 gives throttle 71; rest is 75.
constexpr long kSlow = 71;

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The build's own package's version: the proven one, older than those the tests make.
inline const std::string& old_version() {
  static const std::string version =
      trimmed(support::run_command({"dpkg-deb", "-f", RCUNIT_TEST_PACKAGE, "Version"}).out);
  return version;
}

// The build's own package made again as `version` (what postinst and the unit name it by) and,
// unless `program` is empty, with that program in place of usr/bin/rcunit; unpacked in `tree`,
// written to `deb`.
inline void repack(const std::string& tree, const std::string& version, const std::string& program,
                   const std::string& deb) {
  support::CommandResult r = support::run_command({"dpkg-deb", "-R", RCUNIT_TEST_PACKAGE, tree});
  if (r.status != 0) throw std::runtime_error("dpkg-deb -R: " + r.err);
  std::string control = support::read_file(tree + "/DEBIAN/control");
  control = std::regex_replace(control, std::regex("(^|\n)Version: [^\n]*"), "$1Version: " + version);
  support::write_file(tree + "/DEBIAN/control", control);
  // Without a newline, as the build writes it.
  support::write_file(tree + "/usr/share/rcunit/version.conf", version);
  if (!program.empty()) support::write_file(tree + "/usr/bin/rcunit", program, 0755);
  r = support::run_command({"dpkg-deb", "-Zgzip", "-z1", "-b", tree, deb}, std::chrono::minutes(2));
  if (r.status != 0) throw std::runtime_error("dpkg-deb -b: " + r.out + r.err);
}

// The program the service's main process runs (inside the container), "" when there is none.
inline std::string service_program(support::Container& container) {
  std::string pid = container.unit_property(kService, "MainPID");
  if (pid.empty() || pid == "0") return "";
  support::CommandResult r = container.run({"readlink", "/proc/" + pid + "/exe"}, 10s);
  return r.status == 0 ? trimmed(r.out) : "";
}

inline std::string program_of(const std::string& version) { return kBase + "/versions/" + version + "/rcunit"; }

// Started and ready (Type=notify: active only after READY=1), running that version's program.
inline bool service_runs(support::Container& container, const std::string& version) {
  return container.unit_property(kService, "ActiveState") == "active" && service_program(container) == program_of(version);
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bool skip = false;
    std::string why = support::systemd_tests_ready(RCUNIT_SYSTEMD_ROOT, RCUNIT_TEST_PACKAGE, RCUNIT_BINARY, skip);
    if (skip) GTEST_SKIP() << why;
    ASSERT_TRUE(why.empty()) << why;
    container_ = std::make_unique<support::Container>(RCUNIT_SYSTEMD_ROOT);
    watcher_ = std::make_unique<support::MqttClient>(broker_);
    ASSERT_TRUE(watcher_->connected());
    watcher_->subscribe(kStatus);
    watcher_->subscribe(kReplies + "#");
  }

  void TearDown() override {
    if (container_ && HasFailure()) {
      std::cerr << "--- journal of " << kService << ":\n" << container_->journal(kService)
                << "--- the unit's log:\n" << support::read_file(container_->path(kBase + "/log/log.log"))
                << "--- update/state.json: " << state() << "--- runs.json: " << runs() << more_on_failure()
                << "--- systemd-nspawn:\n" << container_->console();
    }
    if (container_) {
      EXPECT_TRUE(container_->stop()) << "the container did not halt by itself:\n" << container_->console();
    }
  }
  // What a test's own parts say when it failed.
  virtual std::string more_on_failure() const { return ""; }

  size_t statuses() const { return watcher_->messages_on(kStatus).size(); }
  std::string last_status() const {
    auto s = watcher_->messages_on(kStatus);
    return s.empty() ? "" : s.back().payload;
  }
  // An "online" status after the first `from` ones that holds every part.
  bool online_after(size_t from, std::initializer_list<std::string> parts, std::chrono::milliseconds deadline = 90s) {
    return support::online_after(*watcher_, kStatus, from, parts, deadline);
  }
  // "offline" (the goodbye, or the broker's will) and then "online" after the first `from`
  // statuses: the unit went and came back.
  bool back_online_after(size_t from) { return support::back_online_after(*watcher_, kStatus, from); }

  std::string state() const { return support::read_file(container_->path(kBase + "/update/state.json")); }
  std::string runs() const { return support::read_file(container_->path(kBase + "/runs.json")); }
  bool state_has(std::initializer_list<std::string> parts) const {
    std::string s = state();
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return has(s, p); });
  }
  // Where a link of the base directory points ("versions/1.0.0").
  std::string link(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::read_symlink(container_->path(kBase + "/" + name), ec).string();
  }
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(container_->path(kBase + "/versions"), ec))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string main_pid() { return container_->unit_property(kService, "MainPID"); }
  std::string main_program() { return service_program(*container_); }
  bool runs_ready(const std::string& version) { return service_runs(*container_, version); }
  // A signal to the service's main process, as a fault of its own would end it.
  void signal_main(const std::string& signal) {
    std::string pid = main_pid();
    ASSERT_FALSE(pid.empty() || pid == "0") << "no main process";
    support::CommandResult r = container_->run({"kill", "-" + signal, pid});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Publishes with a response topic and waits for the one reply ("" when none came).
  std::string ask(const std::string& topic, const std::string& payload, const std::string& reply_name,
                  std::chrono::milliseconds deadline = 30s) {
    std::string reply_topic = kReplies + reply_name;
    watcher_->publish_v5(topic, payload, {reply_topic, reply_name});
    std::string reply;
    support::wait_until(
        [&] {
          auto r = watcher_->messages_on(reply_topic);
          if (!r.empty()) reply = r.front().payload;
          return !r.empty();
        },
        deadline);
    return reply;
  }

  support::Broker broker_{support::BrokerKind::mosquitto, "", "", ""};
  std::unique_ptr<support::MqttClient> watcher_;
  std::unique_ptr<support::Container> container_;
};

}  // namespace service_test
