/*
 * Keeps three static arrays of atomics: events, replies by result and code, and log lines. Writers
 * add and readers load without a lock, so values read one after another need not belong to the
 * same instant.
 */
#include "base/counters.h"

#include <atomic>

namespace {

std::atomic<uint64_t> events[static_cast<int>(Count::kCount)];
std::atomic<uint64_t> replies[kCountResults][kCountCodes];
std::atomic<uint64_t> log_lines[kCountLevels];

// Out-of-range indexes land in the nearest end slot: with a top of 100, -3 becomes 0 and 250
// becomes 99.
int clamp(int v, int top) { return v < 0 ? 0 : v >= top ? top - 1 : v; }

}  // namespace

void count_event(Count c, uint64_t n) { events[static_cast<int>(c)].fetch_add(n, std::memory_order_relaxed); }
void count_latch(int cause) {
  // Needs the latch counts to stand together in cause order: cause 3 gives kLatchMessage + 2,
  // kLatchBattery.
  if (cause >= 1 && cause <= 4) count_event(static_cast<Count>(static_cast<int>(Count::kLatchMessage) + cause - 1));
}
uint64_t counted(Count c) { return events[static_cast<int>(c)].load(std::memory_order_relaxed); }

void count_reply(int result, int code) {
  replies[clamp(result, kCountResults)][clamp(code, kCountCodes)].fetch_add(1, std::memory_order_relaxed);
}
uint64_t counted_reply(int result, int code) {
  return replies[clamp(result, kCountResults)][clamp(code, kCountCodes)].load(std::memory_order_relaxed);
}

void count_log_line(int level_index) { log_lines[clamp(level_index, kCountLevels)].fetch_add(1, std::memory_order_relaxed); }
uint64_t counted_log_lines(int level_index) {
  return log_lines[clamp(level_index, kCountLevels)].load(std::memory_order_relaxed);
}

void counters_reset() {
  for (auto& e : events) e.store(0, std::memory_order_relaxed);
  for (auto& row : replies)
    for (auto& r : row) r.store(0, std::memory_order_relaxed);
  for (auto& l : log_lines) l.store(0, std::memory_order_relaxed);
}
