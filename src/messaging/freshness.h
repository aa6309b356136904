// Old and reordered commands.
//
// Freshness: a command stamped with `ts` (milliseconds since 1970) is judged on the unit's
// clock (unit_clock.h) alone, from the first command of any sender on: older than its time to
// live plus the clock tolerance, it is stale; ahead by more than the tolerance, its sender's
// clock is ahead. A sender whose clock NTP keeps needs nothing more; any other makes the time
// handshake and stamps on the unit's clock, naming the epoch it learned (`head.epoch`). Nothing
// is learned from what arrives, so a late batch from a sender never seen before looks as old as
// it is.
//
// Order: a sender may number its drive and pin commands (`seq`); a number not above the last
// one accepted from it is a replay or a reorder. A number more than half the range below the
// last one means the sender started over. A sender is its `head.driver` text, or one record for
// all senders that name none; at most 256 are kept (the one unused longest goes first), and a
// sender whose record went is taken as new.
#pragma once

#include <cstdint>
#include <string>

enum class Freshness {
  kFresh,
  kStale,            // older than its time to live plus the tolerance
  kAhead,            // stamped on the unit's clock (with an epoch) but ahead of it
  kNotSynchronised,  // no epoch, and ahead, or stale by more than kUnsynchronisedMs
  kOtherEpoch,       // an epoch that is not the unit clock's present one: handshake again
};
// Stale by more than this without an epoch: rather a clock that is off than a delay.
constexpr int64_t kUnsynchronisedMs = 60000;

struct Stamp {
  int64_t ts_ms = 0, ttl_ms = 0;
  bool has_epoch = false;
  bool epoch_current = false;  // the epoch named is the unit clock's present one
};
// Judges a stamp at `now_ms` on the unit's clock with the tolerance. `age_ms` gets now - ts.
Freshness freshness_judge(const Stamp& stamp, int64_t now_ms, int64_t tolerance_ms, int64_t& age_ms);

enum class Order { kInOrder, kRepeat, kRestarted };
// Judges and, unless it is a repeat, records a sequence number (0 .. 2^31-1) from `sender`.
Order order_judge(const std::string& sender, int64_t seq, int64_t& last);

// Why a driver name cannot name a sender ("" when it can): 1 to 64 bytes, no control
// characters.
std::string driver_name_problem(const char* name);

// Forgets every sender (tests).
void freshness_reset();
// How many senders have a record (tests).
size_t freshness_senders();
