/*
 * Sleeps for a relative time, or until an absolute deadline that the caller keeps and passes back
 * for the next wait. Both microsecond waits share one watcher, held in an atomic pointer.
 */
#include "base/delay.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<DelayWatcher> g_us_watcher{nullptr};
}

void Delay_Ms(int seconds, int milliseconds) {
  struct timespec t {};
  t.tv_sec = seconds;
  t.tv_nsec = static_cast<long>(milliseconds) * 1000000L;
  nanosleep(&t, nullptr);
}

void Delay_us(int microseconds) {
  if (DelayWatcher watcher = g_us_watcher.load(std::memory_order_acquire)) watcher(microseconds);
  struct timespec t {};
  t.tv_sec = 0;
  t.tv_nsec = static_cast<long>(microseconds) * 1000L;
  nanosleep(&t, nullptr);
}

namespace {
struct timespec plus_us(struct timespec t, long microseconds) {
  t.tv_nsec += microseconds * 1000L;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  // A negative shift borrows from the seconds: 5 s 10000 ns moved by -50 µs becomes 4 s 999960000
  // ns.
  while (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000L;
    --t.tv_sec;
  }
  return t;
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
}  // namespace

void Delay_us_until(struct timespec& deadline, int microseconds, int spin_us) {
  if (DelayWatcher watcher = g_us_watcher.load(std::memory_order_acquire)) watcher(microseconds);
  deadline = plus_us(deadline, microseconds);
  struct timespec wake = plus_us(deadline, -spin_us);
  // clock_nanosleep returns its error instead of setting errno. The wake time is absolute, so
  // repeating the call does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  // Spins through the last spin_us; a deadline already past ends it at the first check.
  for (struct timespec now = Delay_now(); before(now, deadline); now = Delay_now()) {
  }
}

struct timespec Delay_now() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

void Delay_us_watch(DelayWatcher watcher) { g_us_watcher.store(watcher, std::memory_order_release); }
