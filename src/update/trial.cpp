#include "update/trial.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "actuation/motion.h"
#include "base/durable.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"
#include "update/runs.h"
#include "update/state.h"

namespace {

std::mutex lock;
bool on_trial = false, ready = false, online = false;
std::string trial_version;
int64_t deadline_s = 0;
TrialSelfTest self_test = nullptr;
TrialFailed failed_hook = nullptr;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

// Every version directory but these two goes (the running one and the one to go back to).
void remove_versions_but(const std::string& keep, const std::string& also) {
  DirHandle d{opendir(versions_dir().c_str())};
  if (!d) return;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == keep || name == also) continue;
    std::string dir = versions_dir() + "/" + name;
    std::string program = dir + "/rcunit";
    if (unlink(program.c_str()) != 0 && errno != ENOENT) continue;
    if (rmdir(dir.c_str()) != 0) my_zlog_warn("Old version %s not removed: %s", dir.c_str(), strerror(errno));
  }
  sync_directory(versions_dir());
}

// The version on trial proved itself and `good` points to it (that rename is the point of no
// return): the versions but it and the one before go, then the state says done, and the count of
// abnormal ends starts afresh. Also what finishes a marking cut short after the rename.
int finish_good(UpdateState& s) {
  remove_versions_but(s.version, s.previous);
  s.step = "done";
  s.result = "good";
  s.reason.clear();
  int written = update_state_write(s);
  runs_clear();
  return written;
}

// Under the lock.
void mark_good() {
  alarm(0);
  UpdateState s;
  update_state_read(s);
  if (version_link_set(version_link("good"), trial_version) != 0) {
    my_zlog_error("Version %s proved itself but %s cannot be set: %s", trial_version.c_str(),
                  version_link("good").c_str(), strerror(errno));
    return;
  }
  test_stop_point("trial.good_linked");
  if (finish_good(s) != 0)
    my_zlog_error("Update state %s not written: %s", update_state_path().c_str(), strerror(errno));
  on_trial = false;
  // A successful update ends the safe mode (the latch stays until a re-arm).
  motion_safe_mode(false, "");
  my_zlog_notice("Version %s proved itself: it is the good version now", trial_version.c_str());
}

// Under the lock: the reason kept for the run's judge, then the program's end.
void fail(const std::string& why) {
  UpdateState s;
  update_state_read(s);
  s.reason = why;
  if (update_state_write(s) != 0)
    my_zlog_error("Update state %s not written: %s", update_state_path().c_str(), strerror(errno));
  on_trial = false;
  my_zlog_error("Version %s failed its trial: %s", trial_version.c_str(), why.c_str());
  if (failed_hook) failed_hook(why);
}

int write_version_conf(const std::string& version) {
  return write_file_durably(base_path("version.conf"), version);
}

// Back to the proven version: the reason kept first, so that a rollback cut short is finished
// with it at the next launch; then `current` to it, its version file, the state's result.
std::string roll_back(UpdateState& s, const std::string& why) {
  std::string back = !s.previous.empty() ? s.previous : version_of_link(version_link("good"));
  s.reason = why;
  update_state_write(s);
  test_stop_point("rollback.reason_written");
  if (back.empty() || version_link_set(version_link("current"), back) != 0) {
    fprintf(stderr, "rcunit: version %s failed (%s), but there is no version to go back to\n", s.version.c_str(),
            why.c_str());
    return why;
  }
  test_stop_point("rollback.switched");
  write_version_conf(back);
  test_stop_point("rollback.version_written");
  s.step = "done";
  s.result = "rolled back";
  s.reason = why;
  update_state_write(s);
  fprintf(stderr, "rcunit: version %s rolled back to %s: %s\n", s.version.c_str(), back.c_str(), why.c_str());
  return why;
}

// On trial still, but `good` points to the version on trial: its marking was cut short.
bool finished_good(UpdateState& s) {
  if (version_of_link(version_link("good")) != s.version) return false;
  if (finish_good(s) != 0)
    fprintf(stderr, "rcunit: %s not written: %s\n", update_state_path().c_str(), strerror(errno));
  return true;
}

}  // namespace

std::string versions_dir() { return base_path("versions"); }
std::string version_link(const char* name) { return base_path(name); }

std::string version_of_link(const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string t(target, static_cast<size_t>(n));
  const std::string prefix = "versions/";
  if (t.compare(0, prefix.size(), prefix) != 0 || t.size() == prefix.size() ||
      t.find('/', prefix.size()) != std::string::npos)
    return "";
  return t.substr(prefix.size());
}

int version_link_set(const std::string& link, const std::string& version) {
  std::string fresh = link + ".new";
  unlink(fresh.c_str());
  if (symlink(("versions/" + version).c_str(), fresh.c_str()) != 0) return -1;
  if (rename(fresh.c_str(), link.c_str()) != 0) {
    int e = errno;
    unlink(fresh.c_str());
    errno = e;
    return -1;
  }
  return sync_directory(directory_of(link)) ? 0 : -1;
}

bool trial_begin_run() {
  std::lock_guard<std::mutex> g(lock);
  UpdateState s;
  if (!update_state_read(s) || s.step != "trial") return false;
  std::string running = real_path("/proc/self/exe");
  if (running.empty() || running != real_path(version_link("current") + "/rcunit") ||
      version_of_link(version_link("current")) != s.version)
    return false;
  // The trial counts from the start of this run, whatever the pauses before it (the launch
  // counted the start itself: a version that ends before it gets here still counts).
  s.trial_deadline_s = static_cast<int64_t>(time(nullptr)) + g_settings.update_trial_s;
  if (update_state_write(s) != 0)
    my_zlog_error("Update state %s not written: %s", update_state_path().c_str(), strerror(errno));
  on_trial = true;
  ready = online = false;
  trial_version = s.version;
  deadline_s = s.trial_deadline_s;
  my_zlog_notice("Version %s on trial (start %d): it must prove itself within update_trial_s", s.version.c_str(),
                 s.starts);
  return true;
}

bool trial_running() {
  std::lock_guard<std::mutex> g(lock);
  return on_trial;
}

void trial_note_ready() {
  std::lock_guard<std::mutex> g(lock);
  ready = true;
}

void trial_note_online() {
  std::lock_guard<std::mutex> g(lock);
  online = true;
}

void trial_self_test_set(TrialSelfTest test) { self_test = test; }
void trial_failed_set(TrialFailed hook) { failed_hook = hook; }

void trial_check(int64_t now_s) {
  std::lock_guard<std::mutex> g(lock);
  if (!on_trial) return;
  if (ready && online) {
    std::string why = self_test ? self_test() : "";
    if (why.empty()) {
      mark_good();
    } else {
      fail("the self-test failed: " + why);
    }
    return;
  }
  if (now_s > deadline_s)
    fail(!ready ? "not ready within update_trial_s" : "no broker within update_trial_s");
}

std::string trial_judge_end(const std::string& service_result, const std::string& exit_code,
                            const std::string& exit_status) {
  UpdateState s;
  if (!update_state_read(s) || s.step != "trial" || finished_good(s)) return "";
  if (exit_code == "exited" && exit_status == std::to_string(kExitTrialFailed))
    return roll_back(s, s.reason.empty() ? "its trial failed" : s.reason);
  // On trial even a refusal at start is a failure: the version before it ran.
  if (exit_code == "exited" && exit_status != "0" && exit_status != std::to_string(kExitUpdated))
    return roll_back(s, "it ended with exit status " + exit_status);
  std::string abnormal = run_end_abnormal(service_result, exit_code, exit_status);
  if (!abnormal.empty()) return roll_back(s, abnormal);
  if (s.starts >= kTrialStarts)
    return roll_back(s, "it started " + std::to_string(s.starts) + " times without proving itself");
  return "";
}

std::string trial_roll_back(const std::string& why) {
  UpdateState s;
  if (!update_state_read(s) || s.step != "trial") return "";
  return roll_back(s, why);
}

std::string trial_judge_launch() {
  UpdateState s;
  if (!update_state_read(s) || s.step != "trial" || finished_good(s)) return "";
  // A failure already judged (its reason kept) whose rollback was cut short, or current not the
  // version on trial (an update cut short before its switch, a rollback after it): the
  // rollback is finished, so that the version file and the state say what runs.
  if (!s.reason.empty() || version_of_link(version_link("current")) != s.version)
    return roll_back(s, s.reason.empty() ? "the update was cut short before its switch" : s.reason);
  if (s.starts >= kTrialStarts)
    return roll_back(s, "it started " + std::to_string(s.starts) + " times without proving itself");
  // One more start of the version on trial, counted before it runs.
  s.starts += 1;
  update_state_write(s);
  return "";
}

void trial_reset() {
  std::lock_guard<std::mutex> g(lock);
  on_trial = ready = online = false;
  trial_version.clear();
  deadline_s = 0;
}
