#include "messaging/stall.h"

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "logging/log.h"

namespace {

std::atomic<int64_t> last_tick{-1};
// Suspension shows as the boot-time clock running ahead of the monotonic one.
std::atomic<int64_t> boot_minus_mono{-1};

std::mutex lock;
bool window = false;
int barrier_mid = -1;  // -1: none sent
StallBarrier barrier = nullptr;
std::atomic<bool> window_seen{false};
int64_t stale_tick_seen = -1;  // the heartbeat the reader last found late: one stall, one window

// Under the lock.
void open_window(int64_t away_ms, const char* how) {
  if (window) return;
  window = true;
  window_seen = true;
  my_zlog_warn("The unit did not run for %lld ms (%s): unstamped commands read until what waited is drained are dropped",
               static_cast<long long>(away_ms), how);
  barrier_mid = barrier ? barrier() : -1;
}

void close_window_locked() {
  if (!window) return;
  window = false;
  window_seen = false;
  barrier_mid = -1;
  my_zlog_info("What waited for the unit is drained: unstamped commands are taken again");
}

int64_t suspended_for() {
  int64_t now = boottime_ms() - monotonic_ms();
  int64_t before = boot_minus_mono.exchange(now);
  return before < 0 ? 0 : now - before;
}

}  // namespace

void stall_tick(int64_t now_ms, int64_t late_ms) {
  int64_t before = last_tick.load();
  int64_t away = before < 0 ? 0 : now_ms - before;
  int64_t suspended = suspended_for();
  if (away > late_ms || suspended > late_ms) {
    std::lock_guard<std::mutex> g(lock);
    open_window(away > suspended ? away : suspended, suspended > late_ms ? "the machine was suspended" : "it was stalled");
  }
  // After the window: a reader that sees this tick sees the window too.
  last_tick.store(now_ms);
}

bool stall_window(int64_t now_ms, int64_t late_ms, bool socket_empty) {
  int64_t before = last_tick.load();
  std::lock_guard<std::mutex> g(lock);
  if (before >= 0 && now_ms - before > late_ms && before != stale_tick_seen) {
    stale_tick_seen = before;
    open_window(now_ms - before, "it was stalled");
  }
  if (!window) return false;
  // Nothing to wait for: drained once the socket is.
  if (barrier_mid < 0 && socket_empty) {
    close_window_locked();
    return true;  // this last message was still read after the stall
  }
  return true;
}

bool stall_window_open() { return window_seen.load(); }

void stall_acknowledged(int mid) {
  std::lock_guard<std::mutex> g(lock);
  if (window && barrier_mid >= 0 && mid == barrier_mid) close_window_locked();
}

void stall_connected() {
  std::lock_guard<std::mutex> g(lock);
  close_window_locked();
}

void stall_barrier_set(StallBarrier b) {
  std::lock_guard<std::mutex> g(lock);
  barrier = b;
}

void stall_reset() {
  std::lock_guard<std::mutex> g(lock);
  window = false;
  window_seen = false;
  barrier_mid = -1;
  stale_tick_seen = -1;
  last_tick = -1;
  boot_minus_mono = -1;
}
