#include "messaging/requests.h"

#include "base/process.h"
#include "camera/opensh.h"
#include "identity/device_change.h"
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

}  // namespace

Reply request_reboot(const AckRoute& route) {
  bool posted = worker_post([route] {
    ack_send(route, AckResult::kApplied, kAckApplied, "");
    mqtt_goodbye("rebooting");
    run_shell(g_settings.reboot_command);
    my_zlog_debug("重启成功");
  });
  return posted_or_busy(posted, "reboot");
}

Reply request_rename(const AckRoute& route, const std::string& new_id, const std::string& date) {
  bool posted = worker_post([route, new_id, date] {
    // The reply goes out once, just before the reboot, or here when no reboot came.
    bool answered = false;
    auto before_reboot = [&route, &answered] {
      ack_send(route, AckResult::kApplied, kAckApplied, "");
      answered = true;
      mqtt_goodbye("renamed");
    };
    if (device_changename_back(date.c_str(), new_id.c_str(), before_reboot) != 0)
      ack_send(route, AckResult::kRefused, kAckRenameRefused, "rename refused (the unit's log says why)");
    else if (!answered)  // there was no ID file to rename
      ack_send(route, AckResult::kIgnored, kAckIgnored, "there is no ID file to rename");
    my_zlog_debug("设备ID: %s", new_id.c_str());
    my_zlog_debug("日期: %s", date.c_str());
  });
  return posted_or_busy(posted, "rename");
}

Reply request_camera_reload() {
  refresh_cam();
  my_zlog_debug("刷新成功");
  return Reply{};
}
