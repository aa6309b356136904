#include "messaging/guards.h"

#include "base/clock.h"
#include "logging/log.h"
#include "messaging/freshness.h"
#include "settings/settings.h"

bool guards_pass(const Guards& g, bool ordered, Reply& refusal) {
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
