/*
 * Keeps a requested report period and a one-shot report flag in atomics, without a mutex. Period 0
 * means nothing is requested; the monotonic deadline decides expiry, the wall-clock one is only
 * reported.
 */
#include "messaging/rates.h"

#include <atomic>

#include "settings/settings.h"

namespace {

std::atomic<int> period{0};  // 0: report_period_s
std::atomic<int64_t> until_ms{0};
std::atomic<time_t> until_wall{0};
std::atomic<bool> report_now{false};

}  // namespace

void rates_set(int period_s, int duration_s, int64_t now_ms) {
  until_ms.store(now_ms + static_cast<int64_t>(duration_s) * 1000);
  until_wall.store(time(nullptr) + duration_s);
  // Stored last, so that a reader who finds the new period after a 0 finds its deadlines too.
  period.store(period_s);
}

void rates_clear() {
  period.store(0);
  until_ms.store(0);
  until_wall.store(0);
}

int rates_period_s(int64_t now_ms) {
  int p = period.load();
  return p == 0 || now_ms >= until_ms.load() ? g_settings.report_period_s : p;
}

time_t rates_until() { return period.load() ? until_wall.load() : 0; }

bool rates_expired(int64_t now_ms) {
  if (period.load() == 0 || now_ms < until_ms.load()) return false;
  rates_clear();
  return true;
}

void rates_report_now() { report_now.store(true); }
bool rates_take_report_now() { return report_now.exchange(false); }
