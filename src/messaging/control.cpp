/*
 * Decodes one control request, judges whether it may be obeyed, carries it out and sends its
 * acknowledgement. control_receive is the way in: it copies the arrival's route, lets handled run
 * the checks and pick the action, and acks at once unless the reply is marked later. The order of
 * checks in handled is the policy: the emergency stop comes before every check, then the start and
 * retained rules, then payload problems, then the guards. Actions that change what the unit
 * reports also refresh the status.
 */
#include "messaging/control.h"

#include <cerrno>
#include <cstring>

#include "actuation/motion.h"
#include "base/clock.h"
#include "base/counters.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "messaging/command_queue.h"
#include "messaging/decode.h"
#include "messaging/diag.h"
#include "messaging/guards.h"
#include "messaging/link.h"
#include "messaging/status.h"
#include "messaging/unit_clock.h"
#include "update/runs.h"
#include "settings/settings.h"
#include "update/apply.h"

namespace {

// Turns a problem kept by the decoder into its reply. The warn line is written here, when the
// check is reached, so a problem that an earlier check makes irrelevant is not logged.
Reply reported(const Problem& p) {
  if (p.logged) my_zlog_warn("%s", p.reply.reason.c_str());
  return p.reply;
}

// No check may hold the stop back: a payload that cannot be read still latches.
Reply latch_by_request(const ControlRequest& r) {
  // The decoder's problem is not looked at here. An empty, oversized or unparsable payload leaves
  // has_reason false, so the default text is used and the latch goes ahead.
  std::string why = r.has_reason ? log_excerpt(r.reason.data(), r.reason.size()) : "emergency stop request";
  // Who latched it, when the name is one (a bad head never holds the stop back).
  std::string driver = r.guards.has_driver && !r.guard_problem.found ? r.guards.sender : "";
  if (actuation_latch(LatchCause::kMessage, why, driver))
    my_zlog_error("Emergency stop latched by a message: %s", why.c_str());
  else
    my_zlog_warn("Emergency stop message: already latched");
  // Refreshed for a repeated stop too, and before the save check below, which may return early.
  status_refresh();
  // Latched all the same; the sender must know that a restart would lose it.
  if (!actuation_latch_saved())
    return reply_note(AckResult::kApplied, kAckLatchNotSaved,
                      "latched, but not saved: it would not survive a restart (retried every second)");
  return Reply{};
}

// Clears the latch if actuation_rearm agrees, and words each refusal for the sender. No refusal
// here changes the latch; the decision is actuation_rearm's alone.
Reply rearm_by_request(const ControlRequest& request) {
  const Guards& g = request.guards;
  Reply r;
  // Holder and latch are read before the attempt, so that the refusals below can name who held the
  // unit and which latch was in force when the request was judged.
  std::string holder = motion_holder(monotonic_ms());
  LatchInfo latch = actuation_latch_info();
  switch (actuation_rearm(request.latch, g.has_driver ? g.sender : "", monotonic_ms())) {
    case Rearm::kRearmed:
      count_event(Count::kRearms);
      my_zlog_warn("Emergency stop re-armed: the unit stays at rest until the next drive command");
      // Commands still waiting were sent while the unit was latched. Left in the queue, a drive
      // command among them could move the unit right after the re-arm, with no new command given.
      command_drop_waiting("it arrived before the re-arm", kAckBeforeRearm);
      break;
    case Rearm::kNotLatched:
      r = reply_note(AckResult::kIgnored, kAckIgnored, "the emergency stop is not latched");
      break;
    case Rearm::kOtherLatch:
      // 0 means the body had no latch: the decoder drops a re-arm whose latch is present but not
      // from 1 to 4294967295. A request naming 3 while 5 is in force takes the other branch and is
      // told both numbers.
      if (request.latch == 0)
        r = reply_logged(AckResult::kRefused, kAckOtherLatch,
                         "Re-arm refused: it names no latch (body.latch must be the status's latch, %lu)",
                         static_cast<unsigned long>(latch.id));
      else
        r = reply_logged(AckResult::kRefused, kAckOtherLatch,
                         "Re-arm refused: it names latch %lu, the latch in force is %lu (sent before it, or replayed)",
                         static_cast<unsigned long>(request.latch), static_cast<unsigned long>(latch.id));
      break;
    case Rearm::kInputActive:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused, "Re-arm refused: the stop input is active");
      break;
    case Rearm::kSafeMode:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused,
                       "Re-arm refused: the unit is in safe mode (clear it first with the request safe_mode)");
      break;
    case Rearm::kBatteryCritical:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused,
                       "Re-arm refused: battery critical (not yet above battery_critical_v plus battery_hysteresis_v)");
      break;
    case Rearm::kNotSaved:
      r = reply_logged(AckResult::kRefused, kAckRearmRefused, "Re-arm refused: the latch file cannot be removed");
      break;
    case Rearm::kHeldByOther:
      r = reply_logged(AckResult::kRefused, kAckRearmHeld, "Re-arm refused: the unit is held by driver %s", holder.c_str());
      break;
    case Rearm::kHalted:
      r = reply_note(AckResult::kRefused, kAckHalted, "the unit is stopping");
      break;
  }
  status_refresh();
  return r;
}

// Ends a driver's own hold. The name is required because only the holder may release;
// motion_release compares it and fills holder when somebody else has the unit.
Reply release_by_request(const Guards& g) {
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

// The time handshake: the unit's clock when the request was read and when it is answered, and
// its epoch; from the round trip the sender learns its offset to the unit's clock.
Reply time_by_request(const ControlRequest& r, const Arrival& arrival) {
  // The clock is read once, so that the epoch and the time sent belong together.
  std::string epoch;
  int64_t sent = unit_clock_read(epoch);
  Reply reply;
  auto number = [](const char* name, int64_t v) {
    ReplyField f;
    f.name = name;
    // JSON numbers travel as doubles. The decoder caps t0 at 2^53 - 1, so the sender gets back
    // exactly the value it sent and can match it.
    f.number = static_cast<double>(v);
    return f;
  };
  reply.fields.push_back(number("t0", r.t0));
  // Without a read time t1 equals t2, which counts the handling time as none. Example: t0 1000, t1
  // 5010, t2 5012, received by the sender at 1032. The round trip is 32 - 2 = 30 ms and the offset
  // is (4010 + 3980) / 2 = 3995 ms.
  reply.fields.push_back(number("t1", arrival.read_at_ms ? arrival.read_at_ms : sent));
  reply.fields.push_back(number("t2", sent));
  ReplyField e;
  e.name = "epoch";
  e.is_text = true;
  e.text = epoch;
  reply.fields.push_back(e);
  reply.fields.push_back(number("tolerance_ms", g_settings.clock_tolerance_ms));
  return reply;
}

// Safe mode ends; the latch it set stays until a re-arm.
Reply safe_mode_by_request() {
  if (!motion_in_safe_mode()) return reply_note(AckResult::kIgnored, kAckIgnored, "the unit is not in safe mode");
  // A failed write is logged but does not stop the clearing: safe mode still ends for the running
  // process and the sender is still told it was applied.
  if (runs_clear() != 0)
    my_zlog_error("Safe mode cleared, but %s not written: %s", base_path("runs.json").c_str(), strerror(errno));
  motion_safe_mode(false, "");
  status_safe_mode_set(false, "", "");
  my_zlog_warn("Safe mode cleared by a request: the unit stays latched until a re-arm");
  status_refresh();
  return Reply{};
}

// Maps an update's fault to the ack code. There is no default case, so a compiler can warn when a
// new fault is not mapped; the return after the switch then answers as an install failure.
int update_code(UpdateFault fault) {
  switch (fault) {
    case UpdateFault::kNone: return kAckApplied;
    case UpdateFault::kNoKey: return kAckUpdateNoKey;
    case UpdateFault::kManifest: return kAckUpdateSignature;
    case UpdateFault::kArchitecture: return kAckUpdateArch;
    case UpdateFault::kVersion: return kAckUpdateVersion;
    case UpdateFault::kBusy: return kAckUpdateBusy;
    case UpdateFault::kUrl: return kAckUpdateUrl;
    case UpdateFault::kDownload: return kAckUpdateDownload;
    case UpdateFault::kDigest: return kAckUpdateDigest;
    case UpdateFault::kInstall: return kAckUpdateInstall;
  }
  return kAckUpdateInstall;
}

// Refusals at arrival are answered at once; an update that begins answers once, at its end,
// from its own thread.
Reply update_by_request(const ControlRequest& r, const AckRoute& route) {
  UpdateRequest request;
  request.url = r.url;
  request.manifest = r.manifest;
  request.manifest_problem = r.manifest_problem;
  request.allow_downgrade = r.allow_downgrade;
  // Registered before the update begins, so that its first steps already refresh the status.
  update_on_progress(status_refresh);
  std::string why;
  // The route is captured by value: the callback runs on the update's thread, when the caller's
  // route may be gone. It is the only ack of an update that began, because reply_later keeps
  // control_receive from sending one.
  UpdateFault fault = update_begin(request, [route](UpdateFault f, const std::string& reason) {
    if (f == UpdateFault::kNone)
      ack_send(route, AckResult::kApplied, kAckApplied, "");
    else
      ack_send(route, AckResult::kRefused, update_code(f), reason);
  }, why);
  if (fault != UpdateFault::kNone) return reply_note(AckResult::kRefused, update_code(fault), why);
  status_refresh();
  return reply_later();
}

// Runs the checks in order and calls the action. The first check that fails decides the reply, so
// moving one changes which code a sender sees. The route is taken by reference so that the seq
// stored here reaches the ack.
Reply handled(const ControlRequest& r, AckRoute& route, const Arrival& arrival, Early early) {
  if (r.kind == ControlRequest::Kind::kEstop) return latch_by_request(r);
  if (early == Early::kQuiet) {
    my_zlog_warn("正在处理过期消息");
    return reply_note(AckResult::kDropped, kAckQuiet, "within command_quiet_s of the start");
  }
  if (early == Early::kRetained)
    return reply_logged(AckResult::kDropped, kAckRetained, "Ignored a retained request %s", r.name.c_str());
  // Ahead of the unknown-name check: an unknown request with an empty payload is answered for its
  // payload, not for its name.
  if (r.problem.found) return reported(r.problem);
  if (r.kind == ControlRequest::Kind::kUnknown)
    return reply_logged(AckResult::kDropped, kAckUnknownRequest, "Request dropped: %s is not a request the unit knows",
                        log_excerpt(r.name.data(), r.name.size()).c_str());
  if (r.guard_problem.found) return reported(r.guard_problem);
  // Set only once the guards are known to be well formed. Replies returned above go out with the
  // route as it arrived; those below, and the later ones of diag and update, carry the seq.
  route.seq = r.guards.seq;
  if (r.kind == ControlRequest::Kind::kDiag || r.kind == ControlRequest::Kind::kRates ||
      r.kind == ControlRequest::Kind::kLog) {
    Reply refusal;
    // These requests pass the guards but return before the hold is renewed, so asking for
    // diagnostics does not keep a driver's hold alive.
    if (!guards_pass(r.guards, false, arrival.after_stall, refusal)) return refusal;
    if (r.kind == ControlRequest::Kind::kDiag) return diag_by_request(r.diag, route);
    return r.kind == ControlRequest::Kind::kRates ? rates_by_request(r.rates) : log_by_request(r.log);
  }
  if (r.kind == ControlRequest::Kind::kTime) {
    // It sets a clock, so no clock judges it; the holder's handshake keeps its hold.
    if (r.guards.has_driver) motion_renew_hold(r.guards.sender, monotonic_ms());
    return time_by_request(r, arrival);
  }
  Reply refusal;
  // Rearm, safe_mode and update ask guards_pass for its ordered check; release, the one other kind
  // that gets this far, does not.
  bool ordered = r.kind == ControlRequest::Kind::kRearm || r.kind == ControlRequest::Kind::kSafeMode ||
                 r.kind == ControlRequest::Kind::kUpdate;
  if (!guards_pass(r.guards, ordered, arrival.after_stall, refusal)) return refusal;
  // Any fresh message from the holder keeps its hold, latched or not.
  if (r.guards.has_driver) motion_renew_hold(r.guards.sender, monotonic_ms());
  if (r.kind == ControlRequest::Kind::kRearm) return rearm_by_request(r);
  if (r.kind == ControlRequest::Kind::kUpdate) return update_by_request(r, route);
  if (r.kind == ControlRequest::Kind::kSafeMode) return safe_mode_by_request();
  return release_by_request(r.guards);
}

}  // namespace

std::string control_topic() { return g_settings.control_topic.empty() ? "" : unit_topic(g_settings.control_topic); }

// With the control topic app2dev/7/control, the topic app2dev/7/control/estop gives "estop". The
// bare control topic, one ending in the slash, and app2dev/7/control/a/b all give "".
std::string control_request_name(const char* topic) {
  std::string prefix = control_topic();
  if (prefix.empty() || !topic) return "";
  // The slash is part of the comparison, so that app2dev/7/controls/estop does not match.
  prefix += "/";
  size_t n = strlen(topic);
  if (n <= prefix.size() || strncmp(topic, prefix.data(), prefix.size()) != 0) return "";
  std::string name(topic + prefix.size(), n - prefix.size());
  return name.find('/') == std::string::npos ? name : "";
}

Reply control_receive(const std::string& name, const char* payload, int length, const Arrival& arrival, Early early) {
  ControlRequest r = control_decode(name, payload, length, g_settings.command_max_bytes);
  AckRoute route = arrival.route;
  // The reply is also returned to the caller, whether or not it has been sent; a later one is
  // acknowledged from another thread.
  Reply reply = handled(r, route, arrival, early);
  if (!reply.later) ack_send(route, reply);
  return reply;
}
