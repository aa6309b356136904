/*
 * Derives the unit's time from the boot-time clock plus a stored difference, and draws a new epoch
 * when the wall clock leaves that line. Reads go through read_locked under the mutex, so time and
 * epoch come from the same check.
 */
#include "messaging/unit_clock.h"

#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "logging/log.h"

namespace {

ClockPair machine_clocks() { return ClockPair{realtime_ms(), boottime_ms()}; }

std::mutex lock;
ClockSource source = machine_clocks;
bool started = false;
int64_t wall_minus_boot = 0;  // the wall clock = the boot-time clock + this, within one epoch
std::string epoch;

std::string new_epoch() {
  uint64_t v = 0;
  // Without random bytes, time and uptime are mixed instead; the epoch need only differ from
  // earlier ones.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(boottime_ms()) << 20);
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

// Under the lock: the clock now, after a look for a step. `stepped` gets whether there was one.
int64_t read_locked(bool& stepped) {
  // Small deviations do not move the stored difference, so slow drift adds up until it counts as a
  // step. With 996000 stored, wall 1000530 at boot time 4500 differs by 996030: 30 off, so the
  // epoch stays and the result is 1000500. A difference of 996060 would start a new epoch.
  ClockPair now = source();
  int64_t difference = now.wall_ms - now.boot_ms;
  stepped = false;
  if (!started) {
    started = true;
    wall_minus_boot = difference;
    epoch = new_epoch();
  } else if (difference - wall_minus_boot > kClockStepMs || wall_minus_boot - difference > kClockStepMs) {
    int64_t step = difference - wall_minus_boot;
    wall_minus_boot = difference;
    epoch = new_epoch();
    stepped = true;
    my_zlog_warn("The unit's clock stepped by %+lld ms: its epoch is now %s; senders that stamp on it handshake again",
                 static_cast<long long>(step), epoch.c_str());
  }
  return now.boot_ms + wall_minus_boot;
}

}  // namespace

int64_t unit_clock_read(std::string& out_epoch) {
  std::lock_guard<std::mutex> g(lock);
  bool stepped = false;
  int64_t now = read_locked(stepped);
  out_epoch = epoch;
  return now;
}

int64_t unit_clock_ms() {
  std::string ignored;
  return unit_clock_read(ignored);
}

std::string unit_clock_epoch() {
  std::string e;
  unit_clock_read(e);
  return e;
}

bool unit_clock_check() {
  std::lock_guard<std::mutex> g(lock);
  bool stepped = false;
  read_locked(stepped);
  return stepped;
}

void unit_clock_source_set(ClockSource s) {
  std::lock_guard<std::mutex> g(lock);
  source = s ? s : machine_clocks;
  // The stored difference belongs to the old clocks, so the next read starts afresh instead of
  // reporting a step.
  started = false;
}

void unit_clock_reset() {
  std::lock_guard<std::mutex> g(lock);
  started = false;
}
