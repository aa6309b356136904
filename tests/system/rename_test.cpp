// The rename through the real binary, killed at every step of it: each next start finds a whole
// ID file and runs under the old ID or the new one, never under another unit's backup. And the
// start-up's own files when they are there but cannot be used.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "broker.h"
#include "support.h"

using namespace std::chrono_literals;
using support::TempDir;

namespace {

// The points at which the rename can stop itself (RCUNIT_TEST_STOP_AT), in their order.
const std::vector<std::string> kSteps = {"backup.created", "backup.written", "backup.placed", "backup.synced",
                                         "id.created",     "id.written",     "id.placed",     "id.synced"};
// From this step on the ID file holds the new ID.
const size_t kFirstNewStep = 6;

// Another unit's ID in a backup that was there before: a start must never take it.
const std::string kOtherId = "XY0301OTHERID1";
const std::string kOtherStamp = "202306150930";

// The rename's date against the backup already there; a date that is no stamp; a rename to the
// ID the unit already has.
enum class DateKind { Older, Newer, Equal, FreeForm, SameId };
std::string date_of(DateKind kind) {
  switch (kind) {
    case DateKind::Older: return "202001010000";
    case DateKind::Newer: return "203012312359";
    case DateKind::Equal: return kOtherStamp;
    case DateKind::FreeForm: return "after lunch";
    case DateKind::SameId: return "202612240000";
  }
  return "";
}
const char* name_of(DateKind kind) {
  switch (kind) {
    case DateKind::Older: return "OlderThanTheBackup";
    case DateKind::Newer: return "NewerThanTheBackup";
    case DateKind::Equal: return "EqualToTheBackup";
    case DateKind::FreeForm: return "FreeFormDate";
    case DateKind::SameId: return "TheIdItHas";
  }
  return "";
}

std::map<std::string, std::string> store_of(const std::string& base) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base + "/deviceback", ec))
    entries[e.path().filename().string()] = support::read_file(e.path().string());
  return entries;
}

// The ID the last start named its topics with ("" when none did).
std::string topics_id(const std::string& base, int start) {
  std::regex line(R"(\[INFO\] 1:app2dev/(.*),2:dev2app/(.*),3:(.*)$)");
  int seen = 0;
  for (const std::string& l : support::log_lines(base)) {
    std::smatch m;
    if (std::regex_search(l, m, line) && ++seen == start) return m[3];
  }
  return "";
}

enum class Kill { AtStep, AtRandom, AfterReboot };

struct Trial {
  int number;
  Kill kill;
  std::string step;  // Kill::AtStep
  DateKind date;
  unsigned delay_us = 0;  // Kill::AtRandom: after the rename has begun
  std::string old_id() const { return "AB0101T" + std::to_string(1000000 + number); }
  std::string new_id() const {
    return date == DateKind::SameId ? old_id() : "CD0202N" + std::to_string(1000000 + number);
  }
  std::string describe() const {
    return "trial " + std::to_string(number) + ", date " + name_of(date) +
           (kill == Kill::AtStep ? ", killed at " + step : kill == Kill::AtRandom ? ", killed " + std::to_string(delay_us) + " us in" : ", killed after the reboot command");
  }
};

// One rename, one kill, one next start; every check as a failure of the test.
void run(const Trial& t, int broker_port) {
  SCOPED_TRACE(t.describe());
  TempDir dir;
  std::string base = dir.path();
  support::write_file(dir.file("Deviceld.txt"), t.old_id() + "\n");
  mkdir(dir.file("deviceback").c_str(), 0755);
  support::write_file(dir.file("deviceback/Deviceld.txt." + kOtherStamp), kOtherId + "\n");
  std::string date = date_of(t.date);
  std::string rename = R"({"device_id":{"id":")" + t.new_id() + R"(","date":")" + date + R"("}})";

  std::map<std::string, std::string> env = {{"RCUNIT_BROKER_PORT", std::to_string(broker_port)}};
  if (t.kill == Kill::AtStep) env["RCUNIT_TEST_STOP_AT"] = t.step;
  {
    support::Unit unit(base + "/", env);
    ASSERT_TRUE(support::wait_until([&] { return support::log_has(base, "DEBUG", "Connected to broker"); }, 60s))
        << unit.err();
    support::MqttClient app(broker_port);
    // "online" comes once the unit's subscriptions are answered: from then on one rename is
    // enough (a second of the same date would replace the backup, as it should).
    app.subscribe("status/" + t.old_id());
    ASSERT_TRUE(support::wait_until([&] {
      for (const support::Message& m : app.messages_on("status/" + t.old_id()))
        if (m.payload.find("\"status\":\"online\"") != std::string::npos) return true;
      return false;
    }, 60s)) << unit.err();
    auto begun = [&] { return support::log_has(base, "DEBUG", "设备文件存在，准备备份"); };
    auto effect = [&] {
      if (t.kill == Kill::AtStep) return support::process_stopped(unit.pid());
      if (t.kill == Kill::AtRandom) return begun();
      return support::exists(dir.file("reboots"));
    };
    app.publish("app2dev/" + t.old_id(), rename);
    bool seen = support::wait_until(effect, 60s, 1ms);
    if (t.kill == Kill::AtRandom) std::this_thread::sleep_for(std::chrono::microseconds(t.delay_us));
    unit.signal(SIGKILL);
    int status = unit.wait(20s);
    ASSERT_TRUE(seen) << support::read_file(dir.file("log/log.log")).substr(0, 4000);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // What the kill left: a whole ID file, old or new, and the old ID in its backup if anywhere.
  std::string id = support::read_file(dir.file("Deviceld.txt"));
  EXPECT_TRUE(id == t.old_id() + "\n" || id == t.new_id()) << "ID file: '" << id << "'";
  size_t at = std::find(kSteps.begin(), kSteps.end(), t.step) - kSteps.begin();
  if (t.kill == Kill::AtStep) {
    EXPECT_EQ(id, at >= kFirstNewStep ? t.new_id() : t.old_id() + "\n");
  } else if (t.kill == Kill::AfterReboot) {
    EXPECT_EQ(id, t.new_id());
  }
  auto store = store_of(base);
  // A rename of the same date replaces the earlier backup, in one step; any other leaves it.
  std::string earlier = store["Deviceld.txt." + kOtherStamp];
  if (t.date == DateKind::Equal)
    EXPECT_TRUE(earlier == kOtherId + "\n" || earlier == t.old_id() + "\n") << earlier;
  else
    EXPECT_EQ(earlier, kOtherId + "\n") << "the earlier backup was touched";
  for (const auto& [name, content] : store) {
    if (name == "Deviceld.txt." + kOtherStamp) continue;  // judged above
    if (name == "Deviceld.txt." + date) {
      EXPECT_EQ(content, t.old_id() + "\n") << name;
    } else {
      // An unfinished temporary file: its name carries no stamp, so no start ever takes it.
      EXPECT_EQ(name, "Deviceld.txt." + date + ".part");
    }
  }
  if (id == t.new_id()) {
    EXPECT_EQ(store["Deviceld.txt." + date], t.old_id() + "\n") << "new ID without the old one's backup";
  }

  // The next start runs under the ID the file holds.
  support::Unit next(base + "/", {{"RCUNIT_BROKER_PORT", std::to_string(broker_port)}});
  ASSERT_TRUE(support::wait_until([&] { return !topics_id(base, 2).empty(); }, 60s)) << next.err();
  std::string started = topics_id(base, 2);
  EXPECT_EQ(started, id.substr(0, id.find('\n'))) << "the next start took another ID";
  EXPECT_NE(started, kOtherId);
}

// Runs the trials a few at a time: each unit waits on its own broker session most of its life.
void run_all(const std::vector<Trial>& trials) {
  // What the kills leave in the files is the point here, not the broker: always mosquitto.
  support::Broker broker(support::BrokerKind::mosquitto, "", "", "");
  const size_t kTogether = 8;
  for (size_t first = 0; first < trials.size(); first += kTogether) {
    std::vector<std::thread> running;
    for (size_t i = first; i < std::min(trials.size(), first + kTogether); ++i)
      running.emplace_back([&, i] { run(trials[i], broker.port()); });
    for (std::thread& r : running) r.join();
  }
}

class KilledRename : public ::testing::TestWithParam<DateKind> {};

TEST_P(KilledRename, AtEveryStepTheNextStartHasTheOldOrTheNewId) {
  std::vector<Trial> trials;
  int n = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& step : kSteps) trials.push_back({n++, Kill::AtStep, step, GetParam()});
    trials.push_back({n++, Kill::AfterReboot, "", GetParam()});
  }
  run_all(trials);
}

INSTANTIATE_TEST_SUITE_P(Dates, KilledRename,
                         ::testing::Values(DateKind::Older, DateKind::Newer, DateKind::Equal, DateKind::FreeForm,
                                           DateKind::SameId),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST(KilledRenameAtRandom, TheNextStartHasTheOldOrTheNewId) {
  std::mt19937 random(20261221);
  std::vector<Trial> trials;
  for (int n = 0; n < 24; ++n)
    trials.push_back({n, Kill::AtRandom, "", n % 2 ? DateKind::Older : DateKind::Newer,
                      static_cast<unsigned>(random() % 3000)});
  run_all(trials);
}

// The unit started as an unprivileged user, as root would read a file of mode 000. The user
// may not reach the build tree (a checkout under /root): it runs a copy in the base directory.
pid_t start_as_nobody(const std::string& base, const std::string& outputs) {
  std::string binary = base + "rcunit";
  std::string copy = "cp '" RCUNIT_BINARY "' '" + binary + "' && chmod 755 '" + binary + "'";
  if (system(copy.c_str()) != 0) return -1;
  // Nor the sanitizer's suppressions file named in its options: a copy beside it.
  std::string tsan_options;
  if (const char* o = getenv("TSAN_OPTIONS")) {
    tsan_options = o;
    size_t at = tsan_options.find("suppressions=");
    if (at != std::string::npos) {
      size_t from = at + 13, to = tsan_options.find_first_of(" :", from);
      std::string file = tsan_options.substr(from, to == std::string::npos ? std::string::npos : to - from);
      std::string supp = base + "tsan.supp";
      if (system(("cp '" + file + "' '" + supp + "' && chmod 644 '" + supp + "'").c_str()) != 0) return -1;
      tsan_options.replace(from, file.size(), supp);
    }
  }
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  int out = open((outputs + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open((outputs + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  if (!tsan_options.empty()) setenv("TSAN_OPTIONS", tsan_options.c_str(), 1);
  setenv("RCUNIT_BASE_DIR", base.c_str(), 1);
  setenv("RCUNIT_STARTUP_PAUSE_S", "0", 1);
  setenv("RCUNIT_CONFIG_URL", "http://127.0.0.1:1", 1);
  execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

TEST(StartFiles, AnUnreadableIdFileIsAnErrorOnceBeforeTheWait) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  TempDir dir, outputs;
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  std::string id = dir.file("Deviceld.txt");
  support::write_file(id, "AB0101CDEFGHIJ\n");
  ASSERT_EQ(chmod(id.c_str(), 0), 0);
  pid_t pid = start_as_nobody(dir.path() + "/", outputs.path());
  ASSERT_GT(pid, 0);
  std::string wait_line = "文件 " + id + " 打开失败，等待中...";
  bool waited = support::wait_until([&] { return support::log_count(dir.path(), "DEBUG", wait_line) >= 3; }, 30s);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(waited) << support::read_file(outputs.file("err")) << support::read_file(dir.file("log/log.log"));
  EXPECT_EQ(support::log_count(dir.path(), "ERROR", "ID file " + id + " cannot be read: Permission denied"), 1);
  std::vector<std::string> lines = support::log_lines(dir.path());
  auto first = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_LT(first("cannot be read: Permission denied"), first(wait_line));
}

TEST(StartFiles, AnIdFileThatIsADirectoryIsAnErrorAndIsWaitedOut) {
  TempDir dir;
  std::string id = dir.file("Deviceld.txt");
  ASSERT_EQ(mkdir(id.c_str(), 0755), 0);
  support::Unit unit(dir.path() + "/", {});
  std::string wait_line = "文件 " + id + " 打开失败，等待中...";
  ASSERT_TRUE(support::wait_until([&] { return support::log_count(dir.path(), "DEBUG", wait_line) >= 2; }, 30s)) << unit.err();
  EXPECT_EQ(support::log_count(dir.path(), "ERROR", "ID file " + id + " cannot be read: not a regular file (a directory)"), 1);
  rmdir(id.c_str());
  support::write_file(id, "AB0101CDEFGHIJ\n");
  EXPECT_TRUE(support::wait_until([&] { return topics_id(dir.path(), 1) == "AB0101CDEFGHIJ"; }, 30s));
}

TEST(StartFiles, ASettingsFileThatIsNotARegularFileEndsWithSeven) {
  struct Case {
    const char* type;
    int (*make)(const char*);
  } cases[] = {{"a FIFO", [](const char* p) { return mkfifo(p, 0600); }},
               {"a directory", [](const char* p) { return mkdir(p, 0700); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TempDir dir;
    ASSERT_EQ(c.make(dir.file("rcunit.conf").c_str()), 0);
    auto r = support::run_unit(dir.path() + "/", {}, 20s);
    ASSERT_TRUE(WIFEXITED(r.status)) << "the settings file blocked the start";
    EXPECT_EQ(WEXITSTATUS(r.status), 7);
    EXPECT_EQ(r.err, "rcunit: " + dir.path() + "/rcunit.conf: not a regular file (" + c.type + ")\n");
  }
}

TEST(StartFiles, ASettingsValueOverFourKibibytesEndsWithSevenAndAShortLine) {
  TempDir dir;
  support::write_file(dir.file("rcunit.conf"), "broker_host = " + std::string(16 << 20, 'h') + "\n");
  chmod(dir.file("rcunit.conf").c_str(), 0600);
  auto r = support::run_unit(dir.path() + "/", {}, 20s);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 7);
  EXPECT_EQ(r.err, "rcunit: " + dir.path() + "/rcunit.conf:1: broker_host: the value is 16777216 bytes long, more than 4096\n");
}

}  // namespace
