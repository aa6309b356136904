/*
 * Takes an update from request to switched version on a worker thread. update_begin judges the
 * request and queues a job; run downloads, checks, unpacks, installs and switches, writing each
 * step to the state file before its work, so that update_recover can tell at a later start where
 * an update was cut off. A failure in run ends in fail, which clears the work files and answers
 * through the request's done callback.
 */
#include "update/apply.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "base/worker_thread.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"
#include "update/fetch.h"
#include "update/layout.h"
#include "update/state.h"
#include "update/unpack.h"

namespace {

using Job = std::function<void()>;

void run_job(Job& job) { job(); }

WorkerThread<Job>& worker() {
  // Never destroyed: the process may end while an update runs.
  static auto* w = new WorkerThread<Job>(run_job, 1);
  return *w;
}

// Handed to the download and read by run between steps; once the switch has begun it is no longer
// looked at.
std::atomic<bool> stopping{false};
std::atomic<void (*)()> on_progress{nullptr};
std::atomic<void (*)()> on_switched{nullptr};
// Guards busy_version, which the requesting thread sets and the worker clears; busy_with returns a
// copy, so no caller reads it unlocked.
std::mutex busy_lock;
std::string busy_version;  // the version of the update under way, "" for none

std::string busy_with() {
  std::lock_guard<std::mutex> g(busy_lock);
  return busy_version;
}

void set_busy(const std::string& version) {
  std::lock_guard<std::mutex> g(busy_lock);
  busy_version = version;
}

// Shared by pointer with the queued job, so it outlives the call to update_begin that filled it.
struct Update {
  UpdateRequest request;
  std::string running;
  UpdateDone done;
  UpdateState state;
  std::string deb;  // the download's path
};

void progress() {
  // Loaded once, so the pointer tested is the pointer called even if the hook changes meanwhile.
  if (auto p = on_progress.load()) p();
}

// The step on disk, then in the status. A state that cannot be written is logged; the steps
// before the switch go on without it.
bool write_step(Update& u, const char* step) {
  u.state.step = step;
  my_zlog_info("Update to version %s: %s", u.state.version.c_str(), step);
  bool written = update_state_write(u.state) == 0;
  if (!written) my_zlog_error("Update state %s cannot be written: %s", update_state_path().c_str(), strerror(errno));
  progress();
  return written;
}

void remove_work(const Update& u) {
  std::error_code ec;
  std::filesystem::remove_all(unpack_dir(), ec);
  remove_file_durably(u.deb);
  remove_file_durably(u.deb + ".part");
  // rmdir removes only an empty directory: the download directory stays if it holds anything else.
  rmdir(directory_of(u.deb).c_str());
}

void fail(Update& u, UpdateFault fault, const std::string& why) {
  my_zlog_error("Update to version %s failed: %s", u.state.version.c_str(), why.c_str());
  // Cleared before "done" is written: a process that dies in between leaves an unfinished step on
  // disk, which update_recover picks up.
  remove_work(u);
  u.state.result = "failed";
  u.state.reason = why;
  write_step(u, "done");
  u.done(fault, why);
}

// state "trial", version.conf, then `current`: from the last step on the unit starts the new
// version. A failure before it puts version.conf back.
bool switch_to(Update& u, std::string& why) {
  const std::string& version = u.state.version;
  if (!layout_first_time(u.running, why)) return false;
  u.state.step = "trial";
  u.state.starts = 0;
  // Wall-clock seconds, because a later process has to compare against it: a switch at 1000 with a
  // trial of 300 s gives 1300.
  u.state.trial_deadline_s = static_cast<int64_t>(time(nullptr)) + g_settings.update_trial_s;
  if (update_state_write(u.state) != 0) {
    why = std::string(errno == ENOSPC ? "the disk is full: " : "") + update_state_path() + " cannot be written: " + strerror(errno);
    return false;
  }
  test_stop_point("update.trial_written");
  std::string version_file = base_path("version.conf");
  if (write_file_durably(version_file, version) != 0) {
    why = std::string(errno == ENOSPC ? "the disk is full: " : "") + version_file + " cannot be written: " + strerror(errno);
    return false;
  }
  test_stop_point("update.version_written");
  // The link changes last, so when it fails only version.conf has to go back; fail then replaces
  // the "trial" step with "done".
  if (!layout_link("current", version, why)) {
    if (write_file_durably(version_file, u.running) != 0)
      my_zlog_error("Update: %s cannot be put back to %s", version_file.c_str(), u.running.c_str());
    return false;
  }
  test_stop_point("update.switched");
  return true;
}

void run(Update& u) {
  const Manifest& m = u.request.manifest;
  std::string why;
  write_step(u, "downloading");
  layout_remove_leftovers();
  if (!fetch_package(u.request.url, u.deb, stopping, why)) return fail(u, UpdateFault::kDownload, "the download failed: " + why);
  write_step(u, "checking");
  test_stop_point("update.checking");
  std::string digest;
  if (!file_sha256(u.deb, digest, why)) return fail(u, UpdateFault::kDigest, why);
  // Compared as text, so a difference in letter case alone counts as a mismatch.
  if (digest != m.sha256)
    return fail(u, UpdateFault::kDigest, "the package's SHA-256 is " + digest + ", the manifest's " + m.sha256);
  if (stopping) return fail(u, UpdateFault::kInstall, "the unit is stopping");
  write_step(u, "unpacking");
  std::string program;
  // layout_install runs only if unpacking succeeded, since it needs the path put in program;
  // whichever fails leaves its reason in why.
  if (!unpack_program(u.deb, unpack_dir(), program, why) || !layout_install(program, m.version, why))
    return fail(u, UpdateFault::kInstall, why);
  remove_work(u);
  if (stopping) return fail(u, UpdateFault::kInstall, "the unit is stopping");
  write_step(u, "switching");
  if (!switch_to(u, why)) return fail(u, UpdateFault::kInstall, "the switch to version " + m.version + " failed: " + why);
  my_zlog_warn("Update: switched to version %s (from %s); it is on trial for %d s after its start", m.version.c_str(),
               u.running.c_str(), g_settings.update_trial_s);
  // switch_to writes the "trial" state itself, without write_step, so the hook has to be called
  // here.
  progress();
  // The requester is answered before the switched hook runs, because that hook may end the
  // process.
  u.done(UpdateFault::kNone, "");
  if (auto s = on_switched.load()) s();
}

}  // namespace

// kNone means only that the update is queued; its outcome comes later through done. On any other
// return done is not called and why holds the reason.
UpdateFault update_begin(const UpdateRequest& request, UpdateDone done, std::string& why) {
  std::string running = layout_running_version();
  UpdateFault fault = update_check(request, running, busy_with(), why);
  if (fault != UpdateFault::kNone) {
    my_zlog_warn("Update refused: %s", why.c_str());
    return fault;
  }
  const Manifest& m = request.manifest;
  auto u = std::make_shared<Update>();
  u->request = request;
  u->running = running;
  u->done = std::move(done);
  u->state.version = m.version;
  u->state.previous = running;
  // For example, name rcunit, version 1.2.0 and architecture armhf give
  // update/download/rcunit_1.2.0_armhf.deb under the base directory.
  u->deb = base_path("update/download/" + m.name + "_" + m.version + "_" + m.architecture + ".deb");
  // Set before the job is posted: otherwise a job that failed quickly could clear it first, and
  // the unit would stay busy with a finished update.
  set_busy(m.version);
  Job job = [u] {
    run(*u);
    set_busy("");
  };
  if (worker().start() != 0 || worker().post(std::move(job)) != WorkerThread<Job>::Posted::kQueued) {
    // The job that would have cleared this will not run.
    set_busy("");
    why = "the update's thread cannot be started";
    my_zlog_error("Update refused: %s", why.c_str());
    return UpdateFault::kBusy;
  }
  my_zlog_warn("Update to version %s (from %s) begins: %s", m.version.c_str(), running.c_str(),
               log_excerpt(request.url.data(), request.url.size()).c_str());
  return UpdateFault::kNone;
}

void update_recover() {
  UpdateState s = update_state_last();
  // Other steps are left alone: "done" is finished, and "trial" means the switch had begun, which
  // is for the trial code to judge.
  if (s.step != "downloading" && s.step != "checking" && s.step != "unpacking" && s.step != "switching") return;
  layout_remove_leftovers();
  s.result = "failed";
  // Built before step is overwritten: a cut during "unpacking" reads "the program ended while
  // unpacking".
  s.reason = "the program ended while " + s.step;
  s.step = "done";
  my_zlog_warn("Update to version %s failed: %s", s.version.c_str(), s.reason.c_str());
  if (update_state_write(s) != 0)
    my_zlog_error("Update state %s cannot be written: %s", update_state_path().c_str(), strerror(errno));
}

void update_on_progress(void (*p)()) { on_progress = p; }
void update_on_switched(void (*s)()) { on_switched = s; }

void update_stop() {
  stopping = true;
  worker().stop();
  // Lowered again, or the next update would give up at its first check.
  stopping = false;
}
