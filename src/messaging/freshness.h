// Stale and reordered commands, judged per sender without synchronised clocks.
//
// Freshness: a sender may stamp a command with its own clock (`ts`, milliseconds). For each
// sender the unit keeps the smallest difference seen between its monotonic clock and the
// sender's stamps: the clocks' offset plus the quickest delivery. A command whose difference
// exceeds that smallest one by more than its time to live waited somewhere (a broker's queue,
// a partition) and is stale. A sender whose clock stepped back looks stale on every command;
// once all of its commands have been stale for longer than the resync time while they keep
// coming, its newest command teaches the unit afresh.
//
// Order: a sender may number its drive and pin commands (`seq`); a number not above the last
// one accepted from it is a replay or a reorder. A number more than half the range below the
// last one means the sender started over.
//
// A sender is its `head.driver` text, or one record for all senders that name none. The
// records live as long as the process, across reconnections.
#pragma once

#include <cstdint>
#include <string>

enum class Freshness { kFresh, kStale, kRelearned };

// Judges a stamped command from `sender` received at `now_ms` (monotonic milliseconds) with
// its stamp `ts_ms` and time to live `ttl_ms`. kRelearned: the sender was learned afresh from
// this command (it counts as fresh). `age_ms` gets how much later than the quickest delivery
// the command arrived.
Freshness freshness_judge(const std::string& sender, int64_t now_ms, int64_t ts_ms, int64_t ttl_ms,
                          int64_t resync_ms, int64_t& age_ms);

enum class Order { kInOrder, kRepeat, kRestarted };
// Judges and, unless it is a repeat, records a sequence number (0 .. 2^31-1) from `sender`.
Order order_judge(const std::string& sender, int64_t seq, int64_t& last);

// Why a driver name cannot name a sender ("" when it can): 1 to 64 bytes, no control
// characters.
std::string driver_name_problem(const char* name);

// Forgets every sender (tests).
void freshness_reset();
