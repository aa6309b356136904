// The program's one monotonic clock in milliseconds: hold times, freshness, debounce and the
// watchdog's lateness all count on it, never on the wall clock, which may step.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

inline int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The clock that also counts while the machine is suspended (CLOCK_BOOTTIME), and the wall
// clock (milliseconds since 1970), which an NTP step or a wrong clock at boot may move.
int64_t boottime_ms();
int64_t realtime_ms();

// A wall-clock second as UTC text, "2026-12-25T06:00:00Z".
std::string utc_text(time_t t);
