/*
 * Decides whether a message may go on, from its time stamp, the stall flag and its sequence
 * number, in that order. The first check that fails fills the refusal and ends the judgement. The
 * time to live and the tolerance come from the message or the settings at the moment of the call.
 */
#include "messaging/guards.h"

#include <limits>

#include "logging/log.h"
#include "messaging/freshness.h"
#include "messaging/sender_clock.h"
#include "messaging/unit_clock.h"
#include "settings/settings.h"

namespace {

int64_t ttl_of(const Guards& g) { return g.has_ttl ? g.ttl : g_settings.command_ttl_ms; }

bool fresh(const Guards& g, Reply& refusal) {
  std::string epoch;
  int64_t now = unit_clock_read(epoch);
  Stamp stamp;
  stamp.ts_ms = g.ts;
  stamp.ttl_ms = ttl_of(g);
  stamp.has_epoch = g.has_epoch;
  // An epoch matches only by exact text; without one the stamp stays unmarked and freshness_judge
  // takes its other branches.
  stamp.epoch_current = g.has_epoch && g.epoch == epoch;
  int64_t tolerance = g_settings.clock_tolerance_ms;
  int64_t age = 0;
  auto ll = [](int64_t v) { return static_cast<long long>(v); };
  Freshness judged = freshness_judge(stamp, now, tolerance, age);
  // Noted before the verdict is acted on, so refused stamps are reported too.
  sender_clock_note(g.sender, age, g.has_epoch, now);
  switch (judged) {
    case Freshness::kFresh:
      return true;
    case Freshness::kStale:
      // Age 1500 with a ttl of 1000 and a tolerance of 200 is logged as 300 ms late.
      refusal = reply_logged(AckResult::kDropped, kAckStale,
                             "Command dropped: stale, %lld ms later than its time to live of %lld ms and the tolerance of %lld ms",
                             ll(age - stamp.ttl_ms - tolerance), ll(stamp.ttl_ms), ll(tolerance));
      return false;
    case Freshness::kAhead:
      refusal = reply_logged(AckResult::kRefused, kAckClockAhead,
                             "Command refused: clock ahead, its ts is %lld ms ahead of the unit's clock", ll(-age));
      return false;
    case Freshness::kNotSynchronised:
      refusal = reply_logged(AckResult::kRefused, kAckNotSynchronised,
                             "Command refused: clock not synchronised, its ts is %lld ms %s the unit's clock "
                             "(synchronise the sender's clock, or make the time handshake)",
                             ll(age < 0 ? -age : age), age < 0 ? "ahead of" : "behind");
      return false;
    case Freshness::kOtherEpoch:
      refusal = reply_logged(AckResult::kRefused, kAckHandshake,
                             "Command refused: head.epoch is not the unit's clock's present epoch %s: handshake again",
                             epoch.c_str());
      return false;
  }
  // Reached only if the verdict matches no case: the message is then refused with the reply
  // untouched.
  return false;
}

}  // namespace

// The order check comes last because order_judge records the number: a command dropped as stale
// must not advance its sender's sequence. kRestarted passes like kInOrder.
bool guards_pass(const Guards& g, bool ordered, bool after_stall, Reply& refusal) {
  const char* who = g.sender.empty() ? "the unnamed sender" : g.sender.c_str();
  if (g.has_ts && !fresh(g, refusal)) return false;
  if (!g.has_ts && after_stall) {
    refusal = reply_logged(AckResult::kDropped, kAckAfterStall,
                           "Command dropped: no ts, and read after the unit did not run for a while (it may be old)");
    return false;
  }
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

// A ts of 10000 with a ttl of 1000 and a tolerance of 200 gives 11200, the last millisecond
// freshness_judge still calls fresh.
int64_t guards_fresh_until(const Guards& g) {
  if (!g.has_ts) return std::numeric_limits<int64_t>::max();
  return g.ts + ttl_of(g) + g_settings.clock_tolerance_ms;
}
