// Updates over the air through the real program on the simulated board: signed packages built
// with dpkg-deb and tools/rcunit-sign, fetched from a real HTTPS server (a test CA that the unit
// trusts through update_cafile), requested over a real broker. Every refusal by its code and
// reason; the good update up to the switch; kills at the download, the unpacking and the switch
// that leave only whole files in place and a current that points to a whole version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "base/handles.h"
#include "broker.h"
#include "config_server.h"
#include "support.h"
#include "update/manifest.h"

using namespace std::chrono_literals;

namespace {

using support::output_of;

const std::string kId = "AB0101CDEFGHIJ";
const std::string kStatus = "status/" + kId;
const std::string kControl = "app2dev/" + kId + "/control/";
const std::string kReplies = "reply/" + kId + "/";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


void run(const std::string& command) { ASSERT_EQ(system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

std::string sign_tool() { return std::string(RCUNIT_SOURCE_DIR) + "/tools/rcunit-sign"; }

// Another architecture than the unit's.
std::string other_architecture() { return std::string(unit_architecture()) == "mips64el" ? "s390x" : "mips64el"; }

std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The packages, the keys and the HTTPS server that serves them.
class Packages {
 public:
  Packages() {
    run(sign_tool() + " keygen " + dir.file("private.pem") + " " + dir.file("public.pem"));
    run(sign_tool() + " keygen " + dir.file("other.pem") + " " + dir.file("other.pub"));
    support::make_tls_files(tls.path());
    mkdir(served().c_str(), 0755);
    support::write_file(dir.file("small-program"), "#!/bin/sh\necho small\n", 0755);
  }
  std::string served() const { return dir.file("served"); }
  // Builds served/<file>: the control fields, and usr/bin/rcunit copied from `program` ("" for
  // none). Packed quickly: the bytes matter here, not their size.
  void build(const std::string& file, const std::string& version, const std::string& program,
             const std::string& arch = unit_architecture(), const std::string& name = "rcunit") {
    std::string root = dir.file("root-" + file);
    run("mkdir -p " + root + "/DEBIAN " + root + "/usr/bin");
    support::write_file(root + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version + "\nArchitecture: " +
                                                      arch + "\nMaintainer: t <t@t>\nDescription: t\n");
    if (!program.empty()) run("cp " + program + " " + root + "/usr/bin/rcunit");
    run("dpkg-deb -Zgzip -z1 --root-owner-group -b " + root + " " + served() + "/" + file);
  }
  // The manifest of served/<file> signed with the private key (or `key`).
  std::string manifest(const std::string& file, const std::string& key = "") const {
    std::string json = output_of(sign_tool() + " manifest " + (key.empty() ? dir.file("private.pem") : key) + " " +
                                 served() + "/" + file);
    while (!json.empty() && json.back() == '\n') json.pop_back();
    return json;
  }
  void serve() {
    server = std::make_unique<support::ConfigServer>(
        server_dir.path(), std::vector<std::string>{"--serve", served(), "--cert", tls.file("server.crt"), "--key",
                                                    tls.file("server.key"), "--redirect",
                                                    "/redirected.deb=http://127.0.0.1:1/rcunit.deb"});
  }
  std::string url(const std::string& file) const { return server->url() + "/" + file; }
  std::string public_key() const { return dir.file("public.pem"); }
  std::string ca() const { return tls.file("ca.crt"); }
  std::string small_program() const { return dir.file("small-program"); }

  support::TempDir dir, tls, server_dir;
  std::unique_ptr<support::ConfigServer> server;
};

std::string update_request(const std::string& url, const std::string& manifest, bool allow_downgrade = false) {
  return support::control_request({}, ",\"body\":{\"url\":" + support::json_string(url) + ",\"manifest\":" + manifest +
                                          (allow_downgrade ? ",\"allow_downgrade\":true" : "") + "}");
}

struct Reply {
  std::string result, reason;
  int code = -1;
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher.subscribe(kStatus);
    watcher.subscribe(kReplies + "#");
  }

  // `args`: --launch starts it as the service does (the version current names).
  void start(std::map<std::string, std::string> env = {}, const std::vector<std::string>& args = {}) {
    support::write_file(base.file("Deviceld.txt"), kId + "\n");
    if (!support::exists(base.file("version.conf"))) support::write_file(base.file("version.conf"), "1.0.0");
    for (const auto& setting : broker.unit_env()) env.insert(setting);
    env.emplace("RCUNIT_UPDATE_CAFILE", packages.ca());
    env.emplace("RCUNIT_SIM_TRACE", base.file("trace.vcd"));
    size_t seen = watcher.messages_on(kStatus).size();
    unit = std::make_unique<support::Unit>(base.path() + "/", env, args);
    ASSERT_TRUE(support::wait_until(
        [&] { return watcher.messages_on(kStatus).size() > seen && has(last_status(), "\"status\":\"online\""); }, 40s))
        << unit->err();
  }
  std::map<std::string, std::string> with_key(std::map<std::string, std::string> env = {}) {
    env["RCUNIT_UPDATE_PUBLIC_KEY"] = packages.public_key();
    return env;
  }

  std::string last_status() {
    auto s = watcher.messages_on(kStatus);
    return s.empty() ? "" : s.back().payload;
  }
  // Sends the request and waits for its one reply.
  Reply request(const std::string& payload, std::chrono::seconds deadline = 30s) {
    std::string topic = kReplies + "u" + std::to_string(++sent);
    watcher.publish_v5(kControl + "update", payload, {topic, "c"});
    Reply r;
    bool came = support::wait_until([&] { return !watcher.messages_on(topic).empty(); }, deadline);
    EXPECT_TRUE(came) << "no reply to " << payload;
    if (!came) return r;
    std::string text = watcher.messages_on(topic).front().payload;
    JsonHandle root{cJSON_Parse(text.c_str())};
    const cJSON* result = cJSON_GetObjectItem(root.get(), "result");
    const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
    const cJSON* reason = cJSON_GetObjectItem(root.get(), "reason");
    r.result = cJSON_IsString(result) ? result->valuestring : "";
    r.code = cJSON_IsNumber(code) ? code->valueint : -1;
    r.reason = cJSON_IsString(reason) ? reason->valuestring : "";
    return r;
  }
  Reply update(const std::string& file, const std::string& served_as = "", bool allow_downgrade = false) {
    return request(update_request(packages.url(served_as.empty() ? file : served_as), packages.manifest(file), allow_downgrade));
  }
  // The throttle's last value in the board's trace, -1 before any.
  long throttle() {
    auto all = support::read_vcd(base.file("trace.vcd"));
    auto it = all.find("pwm21");
    return it == all.end() || it->second.empty() ? -1 : it->second.back().value;
  }
  // The state file's members, as text.
  std::string state() { return support::read_file(base.file("update/state.json")); }

  Packages packages;
  support::Broker broker{support::BrokerKind::mosquitto, "", "", ""};
  support::MqttClient watcher{broker};
  support::TempDir base;
  std::unique_ptr<support::Unit> unit;
  int sent = 0;
};

void expect_reply(const Reply& r, int code, const std::string& reason) {
  EXPECT_EQ(r.code, code) << r.reason;
  EXPECT_EQ(r.result, code == 0 ? "applied" : "refused");
  EXPECT_TRUE(std::regex_search(r.reason, std::regex(reason))) << "reason: " << r.reason << "\nexpected: " << reason;
}

TEST_F(Update, WithoutAKeyNothingIsTaken) {
  packages.build("rcunit_1.2.0.deb", "1.2.0", packages.small_program());
  packages.serve();
  start();
  expect_reply(update("rcunit_1.2.0.deb"), 60, "^no update_public_key is set: this unit takes no updates$");
  EXPECT_FALSE(support::exists(base.file("update/state.json")));
  // Its safe mode still answers (it is not in safe mode).
  watcher.publish_v5(kControl + "safe_mode", support::control_request(), {kReplies + "s", "c"});
  ASSERT_TRUE(support::wait_until([&] { return !watcher.messages_on(kReplies + "s").empty(); }));
  EXPECT_EQ(watcher.messages_on(kReplies + "s").front().payload,
            R"({"result":"ignored","code":1,"reason":"the unit is not in safe mode"})");
}

// One unit, every refusal in the order of the checks, then the downgrade that is allowed.
TEST_F(Update, EachRefusalHasItsCodeAndReason) {
  Packages& p = packages;
  p.build("rcunit_1.2.0.deb", "1.2.0", p.small_program());
  p.build("rcunit_1.3.0.deb", "1.3.0", p.small_program());
  p.build("other-arch.deb", "1.2.0", p.small_program(), other_architecture());
  p.build("other-name.deb", "1.2.0", p.small_program(), unit_architecture(), "rcunit-tools");
  p.build("equal.deb", "1.0.0", p.small_program());
  p.build("older.deb", "0.9.0", p.small_program());
  p.build("no-program.deb", "1.4.0", "");
  p.build("large.deb", "1.5.0", RCUNIT_BINARY);
  p.serve();
  start(with_key({{"RCUNIT_DOWNLOAD_MAX_MB", "1"}, {"RCUNIT_DRIVER_HOLD_MS", "600000"}}));
  std::string good = p.manifest("rcunit_1.2.0.deb");
  std::string url = p.url("rcunit_1.2.0.deb");

  expect_reply(request(update_request(url, p.manifest("rcunit_1.2.0.deb", p.dir.file("other.pem")))), 61,
               "^the manifest's signature does not verify with update_public_key$");
  expect_reply(request(update_request(url, std::regex_replace(good, std::regex(R"("sha256":"[0-9a-f]+")"), R"("sha256":"12")"))),
               61, "^manifest.sha256 is not 64 lower-case hexadecimal digits$");
  expect_reply(update("other-arch.deb"), 62, "^the package is for " + other_architecture() + ", this unit is " + unit_architecture());
  expect_reply(update("other-name.deb"), 62, "^the package is rcunit-tools, not rcunit$");
  expect_reply(update("equal.deb"), 63, "^version 1.0.0 is already running$");
  expect_reply(update("older.deb"), 63, "^version 0.9.0 is older than the running 1.0.0 \\(a downgrade needs \"allow_downgrade\":true\\)$");
  expect_reply(update("equal.deb", "", true), 63, "already running");
  // Driving: a sender keeps the unit moving (car 0101: forward 50 is throttle 71, rest 75).
  {
    std::atomic<bool> driving{true};
    std::thread drive([&] {
      support::MqttClient driver{broker};
      while (driving) {
        driver.publish("app2dev/" + kId, support::drive_command(1, 50));
        std::this_thread::sleep_for(30ms);
      }
    });
    EXPECT_TRUE(support::wait_until([&] { return throttle() == 71; }));
    expect_reply(update("rcunit_1.2.0.deb"), 64, "^the unit is not at rest \\(driving\\)$");
    driving = false;
    drive.join();
  }
  // Held: one command of a named driver, then at rest while the hold lasts.
  watcher.publish("app2dev/" + kId, support::drive_command(1, 50, support::Head().driver("op-1")));
  ASSERT_TRUE(support::wait_until([&] { return has(last_status(), "\"driver\":\"op-1\""); })) << last_status();
  ASSERT_TRUE(support::wait_until([&] { return throttle() == 75; }));
  expect_reply(update("rcunit_1.2.0.deb"), 64, "^driver op-1 holds the unit$");
  watcher.publish_v5(kControl + "release", support::control_request(support::Head().driver("op-1")), {});
  ASSERT_TRUE(support::wait_until([&] { return !has(last_status(), "\"driver\""); })) << last_status();

  std::string plain = std::regex_replace(url, std::regex("^https:"), "http:");
  expect_reply(request(update_request(plain, good)), 65, "^body.url is plain HTTP \\(http://127.0.0.1:[0-9]+/rcunit_1.2.0.deb\\): only HTTPS");
  expect_reply(request(update_request("rcunit_1.2.0.deb", good)), 65, "^body.url is not a URL: rcunit_1.2.0.deb$");
  EXPECT_FALSE(support::exists(base.file("update/state.json"))) << "a refusal at arrival began an update";

  // After the arrival: the state says failed, with the reason; nothing of the package is kept.
  expect_reply(update("rcunit_1.2.0.deb", "missing.deb"), 66, "^the download failed: the server answered HTTP 404$");
  EXPECT_TRUE(has(state(), R"("step":"done","version":"1.2.0","previous":"1.0.0","result":"failed","reason":"the download failed: the server answered HTTP 404")")) << state();
  EXPECT_TRUE(has(last_status(), R"("update":{"version":"1.2.0","step":"done","result":"failed","reason":"the download failed: the server answered HTTP 404"})")) << last_status();
  expect_reply(update("rcunit_1.2.0.deb", "redirected.deb"), 66,
               "^the download failed: the server redirected to plain HTTP \\(http://127.0.0.1:1/rcunit.deb\\), which is refused: only HTTPS$");
  expect_reply(update("large.deb"), 66, "^the download failed: the package is larger than download_max_mb \\(1 MiB\\)$");
  // The manifest of one package, the bytes of another.
  expect_reply(request(update_request(p.url("rcunit_1.3.0.deb"), good)), 67,
               "^the package's SHA-256 is [0-9a-f]{64}, the manifest's [0-9a-f]{64}$");
  expect_reply(update("no-program.deb"), 68, "^the package holds no program usr/bin/rcunit \\(a regular file\\)$");
  EXPECT_TRUE(has(state(), R"x("result":"failed","reason":"the package holds no program usr/bin/rcunit (a regular file)")x")) << state();
  std::error_code ec;
  for (const char* gone : {"update/download", "current", "versions/1.4.0", "versions/1.4.0.part"})
    EXPECT_FALSE(std::filesystem::exists(base.file(gone), ec)) << gone;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base.file("update")), {}), 1) << "only the state is left";

  // An older version with allow_downgrade goes through.
  expect_reply(update("older.deb", "", true), 0, "^$");
  EXPECT_EQ(link_of(base.file("current")), "versions/0.9.0");
  EXPECT_EQ(support::read_file(base.file("versions/0.9.0/rcunit")), support::read_file(p.small_program()));
}

TEST_F(Update, AGoodUpdateIsSwitchedTo) {
  packages.build("rcunit_1.2.0_amd64.deb", "1.2.0", RCUNIT_BINARY);
  packages.build("rcunit_1.3.0.deb", "1.3.0", packages.small_program());
  packages.serve();
  start(with_key({{"RCUNIT_UPDATE_TRIAL_S", "120"}}));
  int64_t before = time(nullptr);
  expect_reply(update("rcunit_1.2.0_amd64.deb"), 0, "^$");
  int64_t after = time(nullptr);

  // The first layout: the running program as versions/1.0.0, good points to it; the new
  // version beside it, and current points to that.
  std::string program = support::read_file(RCUNIT_BINARY);
  for (const char* v : {"1.0.0", "1.2.0"}) {
    SCOPED_TRACE(v);
    std::string file = base.file(std::string("versions/") + v + "/rcunit");
    EXPECT_TRUE(support::read_file(file) == program) << "not a whole copy of the program";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(link_of(base.file("good")), "versions/1.0.0");
  EXPECT_EQ(link_of(base.file("current")), "versions/1.2.0");
  EXPECT_EQ(support::read_file(base.file("version.conf")), "1.2.0");
  std::smatch m;
  std::string s = state();
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(^\{"step":"trial","version":"1.2.0","previous":"1.0.0","result":"","reason":"","trial_deadline_s":(\d+),"starts":0\}\n$)"))) << s;
  int64_t deadline = std::stoll(m[1]);
  EXPECT_GE(deadline, before + 120);
  EXPECT_LE(deadline, after + 120);
  std::error_code ec;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(base.file("update"), ec)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"state.json"}) << "the download or the unpacked files were left";
  EXPECT_FALSE(std::filesystem::exists(base.file("versions/1.2.0.part"), ec));

  // The status followed every step, in order.
  std::vector<std::string> steps;
  std::regex step(R"x("update":\{"version":"1.2.0","step":"([a-z ]+)")x");
  for (const support::Message& msg : watcher.messages_on(kStatus)) {
    std::smatch sm;
    if (std::regex_search(msg.payload, sm, step) && (steps.empty() || steps.back() != sm[1])) steps.push_back(sm[1]);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"downloading", "checking", "unpacking", "switching", "trial"}));

  // The switch ends the program with 75, for the service manager to start it again.
  int status = unit->wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status << "\n" << unit->err();
  // Started again as the service starts it, the new version runs on trial and proves itself.
  start(with_key({{"RCUNIT_UPDATE_TRIAL_S", "120"}}), {"--launch"});
  // The state is the marking's last word: the link is set before it.
  EXPECT_TRUE(support::wait_until(
      [&] { return has(state(), R"("step":"done","version":"1.2.0","previous":"1.0.0","result":"good")"); }, 60s))
      << state();
  EXPECT_EQ(link_of(base.file("good")), "versions/1.2.0");
  EXPECT_TRUE(support::wait_until([&] {
    return has(last_status(), R"("update":{"version":"1.2.0","step":"done","result":"good","reason":""})");
  })) << last_status();
  EXPECT_TRUE(support::exists(base.file("versions/1.0.0/rcunit"))) << "the version to go back to";
}

// A small file system of its own under the base directory, full before the package fits.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(Update, AFullDiskFailsTheStepItFills) {
  if (getuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  packages.build("rcunit_1.2.0.deb", "1.2.0", RCUNIT_BINARY);
  packages.serve();
  start(with_key());
  mkdir(base.file("update").c_str(), 0755);
  {
    SmallDisk disk(base.file("update/download"), "256k");
    ASSERT_TRUE(disk.mounted());
    expect_reply(update("rcunit_1.2.0.deb"), 66, "^the download failed: the disk is full: .*/update/download/rcunit_1.2.0_[a-z0-9]+.deb.part could not be written$");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base.file("update/download")), {}), 0);
  }
  {
    SmallDisk disk(base.file("versions"), "1m");
    ASSERT_TRUE(disk.mounted());
    expect_reply(update("rcunit_1.2.0.deb"), 68, "^the disk is full: .*/versions/1.2.0.part/rcunit cannot be written$");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base.file("versions")), {}), 0) << "a half-written version left";
  }
  EXPECT_FALSE(support::exists(base.file("current")));
  EXPECT_TRUE(has(state(), R"("step":"done","version":"1.2.0","previous":"1.0.0","result":"failed")")) << state();
}

// Whether the process is stopped (SIGSTOP).
bool stopped(pid_t pid) {
  std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

class KilledUpdate : public Update, public ::testing::WithParamInterface<const char*> {};

// A unit laid out already (versions/1.0.0, current and good), killed at one step of an update:
// what is in place is whole, and current points to a whole version.
TEST_P(KilledUpdate, LeavesOnlyWholeFilesInPlace) {
  std::string program = support::read_file(RCUNIT_BINARY);
  mkdir(base.file("versions").c_str(), 0755);
  mkdir(base.file("versions/1.0.0").c_str(), 0755);
  support::write_file(base.file("versions/1.0.0/rcunit"), program, 0755);
  ASSERT_EQ(symlink("versions/1.0.0", base.file("current").c_str()), 0);
  ASSERT_EQ(symlink("versions/1.0.0", base.file("good").c_str()), 0);
  packages.build("rcunit_1.2.0.deb", "1.2.0", RCUNIT_BINARY);
  packages.serve();
  start(with_key({{"RCUNIT_TEST_STOP_AT", GetParam()}}));
  watcher.publish_v5(kControl + "update", update_request(packages.url("rcunit_1.2.0.deb"), packages.manifest("rcunit_1.2.0.deb")),
                     {kReplies + "k", "c"});
  ASSERT_TRUE(support::wait_until([&] { return stopped(unit->pid()); }, 30s)) << support::read_file(base.file("log/log.log"));
  unit->signal(SIGKILL);
  int status = unit->wait(20s);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  std::string current = link_of(base.file("current"));
  EXPECT_TRUE(current == "versions/1.0.0" || current == "versions/1.2.0") << current;
  EXPECT_TRUE(support::read_file(base.file(current + "/rcunit")) == program) << current << " is not whole";
  EXPECT_EQ(link_of(base.file("good")), "versions/1.0.0");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base.file("versions"), ec)) {
    std::string name = e.path().filename();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) continue;
    EXPECT_TRUE(support::read_file(e.path().string() + "/rcunit") == program) << name << " is in place but not whole";
  }
  std::string download = base.file("update/download/rcunit_1.2.0_" + std::string(unit_architecture()) + ".deb");
  if (support::exists(download)) {
    EXPECT_TRUE(support::read_file(download) == support::read_file(packages.served() + "/rcunit_1.2.0.deb"));
  }
  std::string version = support::read_file(base.file("version.conf"));
  EXPECT_TRUE(version == "1.0.0" || version == "1.2.0") << version;
  std::string s = state();
  EXPECT_TRUE(std::regex_search(s, std::regex(R"(^\{"step":"[a-z]+","version":"1.2.0".*\}\n$)"))) << s;
  // From the switch on, the state says trial before anything else changes.
  if (current == "versions/1.2.0" || version == "1.2.0") {
    EXPECT_TRUE(has(s, "\"step\":\"trial\"")) << s;
  }

  // The next start tells an update cut short before its switch as failed, and a switch as on trial.
  watcher.clear();
  start(with_key());
  std::string expected = has(s, "\"step\":\"trial\"")
                             ? R"("update":{"version":"1.2.0","step":"trial","result":"","reason":""})"
                             : R"("update":{"version":"1.2.0","step":"done","result":"failed","reason":"the program ended while )";
  EXPECT_TRUE(has(last_status(), expected)) << last_status();
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledUpdate,
                         ::testing::Values("update.downloading", "update.checking", "update.unpacked", "update.installed",
                                           "update.trial_written", "update.version_written", "update.switched"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = std::string(i.param).substr(7);
                           n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
                           return n;
                         });

}  // namespace

// ---------------------------------------------------------------------------------------------
// Power cuts and kills as the service manager sees them: after a kill, ExecStopPost's judge
// (--stopped, told how the run ended) and the next start (--launch) run as the service has them
// run. Whatever the moment, a whole version starts, and the links, the version file, the state
// and the status agree on which.

class Recovery : public Update {
 protected:
  // versions/1.0.0 proven (current and good), nothing else: as after a first install.
  void lay_out_proven() {
    std::error_code ec;
    std::filesystem::remove_all(base.file("versions/1.2.0"), ec);
    std::filesystem::remove_all(base.file("update"), ec);
    std::filesystem::remove(base.file("runs.json"), ec);
    mkdir(base.file("versions").c_str(), 0755);
    mkdir(base.file("versions/1.0.0").c_str(), 0755);
    if (!support::exists(base.file("versions/1.0.0/rcunit"))) support::write_file(base.file("versions/1.0.0/rcunit"), program, 0755);
    for (const char* name : {"current", "good"}) {
      std::filesystem::remove(base.file(name), ec);
      ASSERT_EQ(symlink("versions/1.0.0", base.file(name).c_str()), 0);
    }
    support::write_file(base.file("version.conf"), "1.0.0");
  }

  // The run's judge as ExecStopPost runs it, told how the run ended; its wait status.
  int judge_end(const std::string& result, const std::string& code, const std::string& status,
                std::map<std::string, std::string> env = {}) {
    env.insert({{"SERVICE_RESULT", result}, {"EXIT_CODE", code}, {"EXIT_STATUS", status}});
    env.emplace("RCUNIT_UPDATE_PUBLIC_KEY", packages.public_key());
    support::Unit judge(base.path() + "/", env, {"--stopped"});
    return judge.wait(30s);
  }
  void end_killed() {
    unit->signal(SIGKILL);
    unit->wait(20s);
    EXPECT_TRUE(WIFEXITED(judge_end("signal", "killed", "KILL")));
  }

  // What is in place is whole, and everything says one version: links, version file, status.
  void expect_coherent(const std::string& why) {
    SCOPED_TRACE(why);
    std::string current = link_of(base.file("current")), good = link_of(base.file("good"));
    for (const std::string& link : {current, good}) {
      EXPECT_TRUE(link == "versions/1.0.0" || link == "versions/1.2.0") << link;
      EXPECT_TRUE(support::read_file(base.file(link + "/rcunit")) == program) << link << " is not whole";
    }
    std::string version = current.substr(std::string("versions/").size());
    EXPECT_EQ(support::read_file(base.file("version.conf")), version);
    for (const char* file : {"update/state.json", "runs.json"}) {
      if (!support::exists(base.file(file))) continue;
      JsonHandle parsed{cJSON_Parse(support::read_file(base.file(file)).c_str())};
      EXPECT_TRUE(cJSON_IsObject(parsed.get())) << file << " is not whole: " << support::read_file(base.file(file));
    }
    EXPECT_TRUE(support::wait_until([&] { return has(last_status(), "\"version\":\"" + version + "\""); }, 30s))
        << last_status();
    // A version still on trial runs it to its end (it proves itself here); then the proven one is
    // the one that runs, and the state says how the update ended.
    std::string s = state();
    if (has(s, "\"step\":\"trial\"")) {
      EXPECT_EQ(version, "1.2.0") << s;
      EXPECT_TRUE(support::wait_until([&] { return has(state(), "\"result\":\"good\""); }, 60s)) << state();
      good = link_of(base.file("good"));
      s = state();
    }
    EXPECT_EQ(good, current) << s;
    if (!s.empty()) {
      EXPECT_EQ(has(s, "\"result\":\"good\""), version == "1.2.0") << s;
      EXPECT_TRUE(std::regex_search(s, std::regex(R"x("step":"done".*"result":"(good|failed|rolled back)")x"))) << s;
    }
  }

  std::string program = support::read_file(RCUNIT_BINARY);
};

// A failed trial's rollback killed at each of its steps: the next start finishes it, with the
// reason the trial failed for.
class KilledRollback : public Recovery, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledRollback, IsFinishedByTheNextStart) {
  lay_out_proven();
  mkdir(base.file("versions/1.2.0").c_str(), 0755);
  support::write_file(base.file("versions/1.2.0/rcunit"), program, 0755);
  ASSERT_EQ(unlink(base.file("current").c_str()), 0);
  ASSERT_EQ(symlink("versions/1.2.0", base.file("current").c_str()), 0);
  support::write_file(base.file("version.conf"), "1.2.0");
  mkdir(base.file("update").c_str(), 0755);
  // As the trial's failure leaves it: the reason kept, the program ended with 76.
  support::write_file(base.file("update/state.json"),
                      R"({"step":"trial","version":"1.2.0","previous":"1.0.0","result":"","reason":)"
                      R"("the self-test failed: the outputs are halted","trial_deadline_s":1,"starts":1})" "\n");
  support::Unit judge(base.path() + "/",
                      {{"SERVICE_RESULT", "exit-code"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "76"},
                       {"RCUNIT_TEST_STOP_AT", GetParam()}},
                      {"--stopped"});
  ASSERT_TRUE(support::wait_until([&] { return stopped(judge.pid()); }, 30s)) << judge.err();
  judge.signal(SIGKILL);
  judge.wait(20s);

  std::string current = link_of(base.file("current"));
  EXPECT_TRUE(current == "versions/1.0.0" || current == "versions/1.2.0") << current;
  EXPECT_TRUE(has(state(), "\"step\":\"trial\"")) << "done before the rollback ended: " << state();

  start(with_key(), {"--launch"});
  EXPECT_EQ(link_of(base.file("current")), "versions/1.0.0");
  EXPECT_TRUE(has(state(), R"("step":"done","version":"1.2.0","previous":"1.0.0","result":"rolled back",)"
                           R"("reason":"the self-test failed: the outputs are halted")")) << state();
  EXPECT_TRUE(has(last_status(), R"("result":"rolled back","reason":"the self-test failed: the outputs are halted")"))
      << last_status();
  expect_coherent("after the launch");
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledRollback,
                         ::testing::Values("rollback.reason_written", "rollback.switched", "rollback.version_written"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = std::string(i.param).substr(9);
                           n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
                           return n;
                         });

// The version on trial killed the instant `good` points to it, before the state says so: it
// proved itself, and the judge and the next start finish its marking instead of rolling it back.
TEST_F(Recovery, AMarkingCutShortIsFinishedNotRolledBack) {
  packages.build("rcunit_1.2.0.deb", "1.2.0", RCUNIT_BINARY);
  packages.serve();
  lay_out_proven();
  start(with_key());
  expect_reply(update("rcunit_1.2.0.deb"), 0, "^$");
  ASSERT_TRUE(WIFEXITED(unit->wait(30s))) << unit->err();
  EXPECT_TRUE(WIFEXITED(judge_end("exit-code", "exited", "75")));
  start(with_key({{"RCUNIT_TEST_STOP_AT", "trial.good_linked"}}), {"--launch"});
  ASSERT_TRUE(support::wait_until([&] { return stopped(unit->pid()); }, 60s)) << unit->err();
  EXPECT_EQ(link_of(base.file("good")), "versions/1.2.0");
  EXPECT_TRUE(has(state(), "\"step\":\"trial\"")) << state();
  end_killed();
  EXPECT_TRUE(has(state(), R"("step":"done","version":"1.2.0","previous":"1.0.0","result":"good")")) << state();
  start(with_key(), {"--launch"});
  EXPECT_EQ(link_of(base.file("current")), "versions/1.2.0");
  EXPECT_TRUE(support::exists(base.file("versions/1.0.0/rcunit"))) << "the version to go back to";
  expect_coherent("after the launch");
}

// Killed at random moments from the update's request to the end of the new version's trial,
// then brought back as the service manager brings it back: a whole version always starts.
TEST_F(Recovery, KilledAtRandomMomentsAVersionAlwaysStarts) {
  packages.build("rcunit_1.2.0.deb", "1.2.0", RCUNIT_BINARY);
  packages.serve();
  std::string request = update_request(packages.url("rcunit_1.2.0.deb"), packages.manifest("rcunit_1.2.0.deb"));
  using Clock = std::chrono::steady_clock;

  // One whole update first: how long it takes here, from the request to the proven version.
  lay_out_proven();
  start(with_key(), {"--launch"});
  auto begun = Clock::now();
  watcher.publish_v5(kControl + "update", request, {kReplies + "k", "c"});
  ASSERT_TRUE(WIFEXITED(unit->wait(60s))) << unit->err();
  EXPECT_TRUE(WIFEXITED(judge_end("exit-code", "exited", "75")));
  start(with_key(), {"--launch"});
  ASSERT_TRUE(support::wait_until([&] { return has(state(), "\"result\":\"good\""); }, 60s)) << state();
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  unit->signal(SIGTERM);
  unit->wait(20s);

  unsigned seed = static_cast<unsigned>(time(nullptr));
  std::mt19937 random(seed);
  for (int round = 0; round < 8; ++round) {
    auto at = std::chrono::milliseconds(std::uniform_int_distribution<long>(0, span.count())(random));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": killed " +
                 std::to_string(at.count()) + " ms after the request");
    lay_out_proven();
    watcher.clear();
    start(with_key(), {"--launch"});
    begun = Clock::now();
    watcher.publish_v5(kControl + "update", request, {kReplies + "k", "c"});
    // The switch ends the run with 75 and the service starts the new version: the kill may
    // fall in either run.
    while (Clock::now() - begun < at) {
      if (unit->running()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(5ms, at - (Clock::now() - begun)));
        continue;
      }
      int status = unit->wait(5s);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status << "\n" << unit->err();
      EXPECT_TRUE(WIFEXITED(judge_end("exit-code", "exited", "75")));
      start(with_key(), {"--launch"});
    }
    end_killed();
    start(with_key(), {"--launch"});
    expect_coherent("after the kill");
    unit->signal(SIGTERM);
    unit->wait(20s);
    if (HasFailure()) break;
  }
}
