// The log's threshold for a while: a request sets it to one of the six levels, for at most
// log_boost_max_s, and then zlog.conf's rules take over again. zlog.conf itself is never
// written. It stands in for the level of the rules that take a level and above
// ("my_log.info") and of those that take all ("my_log.*"); rules for one level alone ("=warn")
// or all but one ("!debug") keep theirs.
#pragma once

#include <cstdint>

// From now on, until `until_ms` (monotonic): `level` (logging::Level).
void log_threshold_set(int level, int64_t until_ms);
// zlog.conf's rules again.
void log_threshold_clear();
// The level in force at `now_ms`, 0 for zlog.conf's.
int log_threshold_at(int64_t now_ms);
// Until when (monotonic ms) it holds; 0 when none does.
int64_t log_threshold_until();
// Ends one whose time is up: true when it ended now (the caller logs the return).
bool log_threshold_expired(int64_t now_ms);
// Whether a rule of `op` and `rule_level` takes a line of `level` while `threshold` (0: none)
// stands in.
bool threshold_selects(char op, int rule_level, int level, int threshold);
