/*
 * Keeps a temporary log level and its end time in two process-wide atomics. Nothing clears them by
 * itself: log_threshold_at answers 0 past the end, and the pair is reset by log_threshold_expired
 * or log_threshold_clear.
 */
#include "logging/threshold.h"

#include <atomic>

#include "logging/zlog_conf.h"

namespace {

std::atomic<int> threshold{0};
std::atomic<int64_t> until{0};

}  // namespace

void log_threshold_set(int level, int64_t until_ms) {
  until.store(until_ms);
  threshold.store(level);
}

void log_threshold_clear() {
  threshold.store(0);
  until.store(0);
}

int log_threshold_at(int64_t now_ms) {
  int level = threshold.load(std::memory_order_relaxed);
  if (level == 0 || now_ms >= until.load(std::memory_order_relaxed)) return 0;
  return level;
}

int64_t log_threshold_until() { return threshold.load() ? until.load() : 0; }

bool log_threshold_expired(int64_t now_ms) {
  if (threshold.load() == 0 || now_ms < until.load()) return false;
  log_threshold_clear();
  return true;
}

bool threshold_selects(char op, int rule_level, int level, int boosted) {
  // The boost replaces the rule's own level, so one above it takes fewer lines, not more.
  if (boosted != 0 && (op == '>' || op == '*')) return level >= boosted;
  return logging::selects(op, rule_level, level);
}
