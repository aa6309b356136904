#include "messaging/requests.h"

#include <sys/wait.h>

#include <cstring>

#include "base/process.h"
#include "camera/opensh.h"
#include "identity/device_change.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "messaging/goodbye.h"
#include "messaging/worker.h"
#include "settings/settings.h"

namespace {

Reply refuse_busy(const char* what) {
  return reply_logged(AckResult::kRefused, kAckBusy, "Command dropped: a %s while 4 reboots or renames wait", what);
}

// The reply of a job that could not be queued goes out at once, as any other.
Reply posted_or_busy(bool posted, const char* what) { return posted ? reply_later() : refuse_busy(what); }

std::string how_it_ended(int status) {
  if (status < 0) return "could not run";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by ") + strsignal(WTERMSIG(status));
  return "failed";
}

// The reboot command first: only once it has started (exit status 0) does the reply go out and
// the session say goodbye, so the stop signal that follows adds nothing. A command that fails
// leaves the unit online, and its reply says so. true when the reboot started.
bool reboot_then_goodbye(const AckRoute& route, const char* reason) {
  int status = run_shell(g_settings.reboot_command);
  if (status == 0) {
    ack_send(route, AckResult::kApplied, kAckApplied, "");
    mqtt_goodbye(reason);
    return true;
  }
  std::string how = how_it_ended(status);
  my_zlog_error("Reboot command %s: the unit stays online", how.c_str());
  ack_send(route, AckResult::kRefused, kAckRebootFailed, "the reboot command " + how);
  return false;
}

}  // namespace

Reply request_reboot(const AckRoute& route) {
  bool posted = worker_post([route] {
    if (reboot_then_goodbye(route, "rebooting")) my_zlog_debug("重启成功");
  });
  return posted_or_busy(posted, "reboot");
}

Reply request_rename(const AckRoute& route, const std::string& new_id, const std::string& date) {
  bool posted = worker_post([route, new_id, date] {
    // The reply goes out once: from the reboot step, or here when no reboot came.
    bool answered = false;
    auto reboot = [&route, &answered] {
      reboot_then_goodbye(route, "renamed");
      answered = true;
    };
    if (device_changename_back(date.c_str(), new_id.c_str(), reboot) != 0)
      ack_send(route, AckResult::kRefused, kAckRenameRefused, "rename refused (the unit's log says why)");
    else if (!answered)  // there was no ID file to rename
      ack_send(route, AckResult::kIgnored, kAckIgnored, "there is no ID file to rename");
    // The sender's texts, never raw: a line of the log cannot be forged through them.
    my_zlog_debug("设备ID: %s", log_excerpt(new_id.data(), new_id.size()).c_str());
    my_zlog_debug("日期: %s", log_excerpt(date.data(), date.size()).c_str());
  });
  return posted_or_busy(posted, "rename");
}

Reply request_camera_reload() {
  refresh_cam();
  my_zlog_debug("刷新成功");
  return Reply{};
}
