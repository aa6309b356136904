#include "messaging/dispatch.h"

#include <mosquitto.h>

#include <cstring>
#include <string>

#include "actuation/motion.h"
#include "base/clock.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "messaging/command_queue.h"
#include "messaging/control.h"
#include "messaging/decode.h"
#include "messaging/guards.h"
#include "messaging/link.h"
#include "messaging/requests.h"
#include "messaging/status.h"
#include "settings/settings.h"

uint8_t gvalt[4];
int gmessage_type = 10086;
uint8_t typeTemp, modeTemp, valTemp, pinTemp;

namespace {

Reply reported(const Problem& p) {
  if (p.logged) my_zlog_warn("%s", p.reply.reason.c_str());
  return p.reply;
}

// A sender's text in a log line: bounded, control characters and escapes shown, never raw.
std::string shown(const std::string& text) { return log_excerpt(text.data(), text.size()); }

void log_download(const Download& d) {
  if (d.site) {
    my_zlog_debug("Site Name: %s", shown(d.site_name).c_str());
    my_zlog_debug("Site URL: %s", shown(d.site_url).c_str());
  }
  if (d.type) {
    my_zlog_debug("Type Suf: %s", shown(d.type_suf).c_str());
    my_zlog_debug("Type Sername: %s", shown(d.type_sername).c_str());
  }
}

// A drive or pin command with its items found: the values kept and logged as they always were,
// then motion's judgement at arrival; one it would take goes to the command queue.
Reply drive_or_pin(const Command& c, const AckRoute& route, const Arrival& arrival) {
  bool drive = c.message_type == 3;
  memcpy(gvalt, c.record, sizeof gvalt);
  if (drive) {
    typeTemp = c.record[0];
    modeTemp = c.record[1];
    valTemp = c.record[2];
    my_zlog_debug("typeTemp:%d", gvalt[0]);
    my_zlog_debug("modeTemp:%d", gvalt[1]);
    my_zlog_debug("valTemp:%d", gvalt[2]);
  } else {
    pinTemp = c.record[1];
    valTemp = c.record[2];
    my_zlog_debug("pinTemp:%d", gvalt[1]);
    my_zlog_debug("valTemp:%d", gvalt[2]);
  }
  PendingCommand pending;
  pending.motion.kind = drive ? MotionCommand::Kind::kDrive : MotionCommand::Kind::kPin;
  memcpy(pending.motion.record, c.record, sizeof pending.motion.record);
  pending.motion.generation = actuation_arm_generation();
  pending.motion.driver = c.guards.has_driver ? c.guards.sender : "";
  pending.expires = arrival.expires;
  pending.fresh_until = guards_fresh_until(c.guards);
  pending.route = route;
  // Another driver's hold refuses it before it may wait (and supersede the holder's command);
  // the latch and the rest are judged when it is applied.
  MotionAnswer seen = motion_admits(pending.motion, monotonic_ms());
  if (seen.motion == Motion::kHeld)
    return reply_logged(AckResult::kRefused, kAckHeld, "Command refused: %s", seen.why.c_str());
  command_put(pending);
  return reply_later();
}

// A control message (or another kind of message): device_message's codes and the types.
Reply control_message(const Command& c, const AckRoute& route, const Arrival& arrival) {
  if (c.download.present) {
    log_download(c.download);
    my_zlog_debug("接收到dowwnload下载");
  }
  if (c.structure != 0) {
    my_zlog_debug("没有接收到控制信息，代码编号：%d", c.structure);
    static const char* const kWhy[] = {"", "body is missing or not an object", "body lacks pwm_ctrl or pin_setctrl",
                                       "head is not an object or its message_type is not a number"};
    static const int kCode[] = {kAckApplied, kAckNoBody, kAckNoControls, kAckBadHead};
    if (c.download.present && c.structure == 3)
      return reply_note(AckResult::kIgnored, kAckIgnored, "a download message is not acted on");
    return reply_note(AckResult::kDropped, kCode[c.structure], kWhy[c.structure]);
  }
  gmessage_type = c.message_type;
  my_zlog_debug("message_type: %d", gmessage_type);
  switch (gmessage_type) {
    case 1:
      return request_reboot(route);
    case 2:
      return request_camera_reload();
    // Each logs its own line once the command is applied (command_apply).
    case 3:
    case 4:
      if (c.problem.found) return reported(c.problem);
      return drive_or_pin(c, route, arrival);
    default:
      return reply_note(AckResult::kIgnored, kAckIgnored,
                        "message_type " + std::to_string(gmessage_type) + " is not one the unit acts on");
  }
}

// The steps of a decoded message after the envelope and the latch, in the order they have
// always run; `route` carries the message's seq from here on.
Reply judged(const Command& c, AckRoute& route, const Arrival& arrival) {
  if (c.guard_problem.found) return reported(c.guard_problem);
  route.seq = c.guards.seq;
  Reply refusal;
  // The seq order is that of the commands that move the unit.
  if (!guards_pass(c.guards, c.message_type == 3 || c.message_type == 4, arrival.after_stall, refusal)) return refusal;
  if (c.kind != Command::Kind::kRename) return control_message(c, route, arrival);
  if (c.problem.found) return reported(c.problem);
  my_zlog_debug("接收到设备号更改");
  return request_rename(route, c.rename_id, c.rename_date);
}

Reply handled(const Command& c, AckRoute& route, const Arrival& arrival) {
  if (c.kind == Command::Kind::kUnreadable) {
    if (c.not_json)
      my_zlog_error("Error before: [%s]", log_excerpt(c.parse_error_at.data(), c.parse_error_at.size()).c_str());
    return reported(c.problem);
  }
  return judged(c, route, arrival);
}

}  // namespace

Reply handle_command(const char* payload, int length, const Arrival& arrival) {
  Command c = command_decode(payload, length, g_settings.command_max_bytes);
  AckRoute route = arrival.route;
  Reply reply = handled(c, route, arrival);
  if (!reply.later) ack_send(route, reply);
  return reply;
}

void command_receive(const struct mosquitto_message* msg, const Arrival& arrival) {
  if (!msg) return;
  const char* payload = static_cast<const char*>(msg->payload);
  // A retained message is one left on the broker and replayed at every connection.
  Early early = within_quiet_time() ? Early::kQuiet : msg->retain ? Early::kRetained : Early::kNo;
  std::string request = control_request_name(msg->topic);
  if (!request.empty()) {
    control_receive(request, payload, msg->payloadlen, arrival, early);
  } else if (early == Early::kQuiet) {
    my_zlog_warn("正在处理过期消息");
    ack_send(arrival.route, reply_note(AckResult::kDropped, kAckQuiet, "within command_quiet_s of the start"));
  } else if (early == Early::kRetained) {
    ack_send(arrival.route, reply_logged(AckResult::kDropped, kAckRetained, "Ignored a retained command on %s",
                                         msg->topic ? msg->topic : ""));
  } else {
    handle_command(payload, msg->payloadlen, arrival);
  }
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* msg) { command_receive(msg, Arrival{}); }

void mqtt_reset() {
  memset(gvalt, 0, sizeof gvalt);
  gmessage_type = 10086;
  typeTemp = modeTemp = valTemp = pinTemp = 0;
  rc = 0;
}
