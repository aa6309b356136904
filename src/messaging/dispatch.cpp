#include "messaging/dispatch.h"

#include <mosquitto.h>

#include <cstring>
#include <string>

#include "actuation/motion.h"
#include "base/clock.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "messaging/command_queue.h"
#include "messaging/decode.h"
#include "messaging/freshness.h"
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

Reply latch_by_message(const Command& c) {
  std::string why = c.has_latch_reason ? log_excerpt(c.latch_reason.data(), c.latch_reason.size())
                                       : "emergency stop message";
  if (actuation_latch(LatchCause::kMessage, why))
    my_zlog_error("Emergency stop latched by a message: %s", why.c_str());
  else
    my_zlog_warn("Emergency stop message: already latched");
  status_refresh();
  return Reply{};
}

// Stale or out-of-order commands are dropped here, with the reply that says why.
bool passes_guards(const Command& c, Reply& refusal) {
  const Guards& g = c.guards;
  const char* who = g.sender.empty() ? "the unnamed sender" : g.sender.c_str();
  if (g.has_ts) {
    int64_t ttl = g.has_ttl ? g.ttl : g_settings.command_ttl_ms;
    int64_t age = 0;
    Freshness f = freshness_judge(g.sender, monotonic_ms(), g.ts, ttl,
                                  static_cast<int64_t>(g_settings.command_resync_s) * 1000, age);
    if (f == Freshness::kRelearned)
      my_zlog_warn("Every command from %s has been stale for %d s: its clock is learned afresh", who,
                   g_settings.command_resync_s);
    if (f == Freshness::kStale) {
      refusal = reply_logged(AckResult::kDropped, kAckStale, "Command dropped: stale, %lld ms later than its time to live of %lld ms",
                             static_cast<long long>(age - ttl), static_cast<long long>(ttl));
      return false;
    }
  }
  // The counter is that of the commands that move or free the unit; never the latch's.
  bool ordered = c.message_type == 3 || c.message_type == 4 || c.message_type == kRearmMessage;
  if (g.has_seq && ordered) {
    int64_t last = 0;
    if (order_judge(g.sender, g.seq, last) == Order::kRepeat) {
      refusal = reply_logged(AckResult::kDropped, kAckOutOfOrder,
                             "Command dropped: seq %lld is not above %lld, the last one from %s (a replay or a reorder)",
                             static_cast<long long>(g.seq), static_cast<long long>(last), who);
      return false;
    }
  }
  return true;
}

Reply rearm_by_message() {
  Reply r;
  switch (actuation_rearm()) {
    case Rearm::kRearmed:
      my_zlog_warn("Emergency stop re-armed: the unit stays at rest until the next drive command");
      command_drop_waiting("it arrived before the re-arm", kAckBeforeRearm);
      break;
    case Rearm::kNotLatched:
      r = reply_note(AckResult::kIgnored, kAckIgnored, "the emergency stop is not latched");
      break;
    case Rearm::kInputActive:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused, "Re-arm refused: the stop input is active");
      break;
    case Rearm::kBatteryCritical:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused,
                       "Re-arm refused: battery critical (not yet above battery_critical_v plus battery_hysteresis_v)");
      break;
    case Rearm::kNotSaved:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused, "Re-arm refused: the latch file cannot be removed");
      break;
    case Rearm::kHalted:
      r = reply_note(AckResult::kRefused, kAckHalted, "the unit is stopping");
      break;
  }
  status_refresh();
  return r;
}

Reply release_by_message(const Guards& g) {
  if (!g.has_driver) return reply_logged(AckResult::kRefused, kAckReleaseRefused, "Release refused: it names no driver");
  std::string holder;
  switch (motion_release(g.sender, monotonic_ms(), holder)) {
    case HoldRelease::kReleased:
      my_zlog_info("Driver %s released the unit", g.sender.c_str());
      status_refresh();
      return Reply{};
    case HoldRelease::kOtherHolder:
      return reply_logged(AckResult::kRefused, kAckReleaseRefused, "Release refused: the unit is held by driver %s",
                          holder.c_str());
    case HoldRelease::kNotHeld:
      break;
  }
  return reply_note(AckResult::kIgnored, kAckIgnored, "no driver holds the unit");
}

void log_download(const Download& d) {
  if (d.site) {
    my_zlog_debug("Site Name: %s", d.site_name.c_str());
    my_zlog_debug("Site URL: %s", d.site_url.c_str());
  }
  if (d.type) {
    my_zlog_debug("Type Suf: %s", d.type_suf.c_str());
    my_zlog_debug("Type Sername: %s", d.type_sername.c_str());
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
  if (!passes_guards(c, refusal)) return refusal;
  switch (c.kind) {
    case Command::Kind::kRearm:
      return rearm_by_message();
    case Command::Kind::kRelease:
      return release_by_message(c.guards);
    case Command::Kind::kRename:
      if (c.problem.found) return reported(c.problem);
      my_zlog_debug("接收到设备号更改");
      return request_rename(route, c.rename_id, c.rename_date);
    default:
      return control_message(c, route, arrival);
  }
}

Reply handled(const Command& c, AckRoute& route, const Arrival& arrival) {
  if (c.kind == Command::Kind::kUnreadable) {
    if (c.not_json)
      my_zlog_error("Error before: [%s]", log_excerpt(c.parse_error_at.data(), c.parse_error_at.size()).c_str());
    return reported(c.problem);
  }
  if (c.kind == Command::Kind::kLatch) return latch_by_message(c);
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
  bool quiet = within_quiet_time();
  if (quiet || msg->retain) {
    // An emergency stop is obeyed whenever it comes.
    Command c = command_decode(payload, msg->payloadlen, g_settings.command_max_bytes);
    Reply reply;
    if (c.kind == Command::Kind::kLatch) {
      reply = latch_by_message(c);
    } else if (quiet) {
      my_zlog_warn("正在处理过期消息");
      reply = reply_note(AckResult::kDropped, kAckQuiet, "within command_quiet_s of the start");
    } else {
      // A retained command is one left on the broker and replayed at every connection.
      reply = reply_logged(AckResult::kDropped, kAckRetained, "Ignored a retained command on %s", msg->topic ? msg->topic : "");
    }
    ack_send(arrival.route, reply);
    return;
  }
  handle_command(payload, msg->payloadlen, arrival);
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* msg) { command_receive(msg, Arrival{}); }

void mqtt_reset() {
  memset(gvalt, 0, sizeof gvalt);
  gmessage_type = 10086;
  typeTemp = modeTemp = valTemp = pinTemp = 0;
  rc = 0;
}
