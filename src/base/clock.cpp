/*
 * Reads system clocks as whole milliseconds and formats UTC text, keeping no state.
 */
#include "base/clock.h"

#include <ctime>

namespace {

int64_t read_ms(clockid_t id) {
  struct timespec t {};
  clock_gettime(id, &t);
  // The cast widens the seconds before multiplying; 1 s 999999999 ns gives 1999.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int64_t boottime_ms() { return read_ms(CLOCK_BOOTTIME); }
int64_t realtime_ms() { return read_ms(CLOCK_REALTIME); }

std::string utc_text(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}
