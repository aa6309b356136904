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

void Delay_us_until(struct timespec& deadline, int microseconds) {
  if (DelayWatcher watcher = g_us_watcher.load(std::memory_order_acquire)) watcher(microseconds);
  deadline.tv_nsec += static_cast<long>(microseconds) * 1000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

struct timespec Delay_now() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

void Delay_us_watch(DelayWatcher watcher) { g_us_watcher.store(watcher, std::memory_order_release); }
