// The unit's clock, on which every command's `ts` is judged: the wall clock (milliseconds since
// 1970, as NTP keeps it), followed through the boot-time clock so that it counts on while the
// unit is frozen or its machine suspended. Its epoch names one stretch of it: a new one at every
// start and at every step of the wall clock (an NTP step, a clock set late at boot). A sender
// that stamps on the unit's clock through the time handshake names the epoch it learned; once
// the epoch changes its stamps mean nothing and it must handshake again.
#pragma once

#include <cstdint>
#include <string>

// The unit's clock now. Checks for a step first (logged, new epoch).
int64_t unit_clock_ms();
// The epoch in force (16 hexadecimal digits). Checks for a step first.
std::string unit_clock_epoch();
// Both at once, from the same check.
int64_t unit_clock_read(std::string& epoch);

// Looks for a step of the wall clock against the boot-time clock: a change of their difference
// by more than kClockStepMs. true when it stepped (the epoch is new, a warning says so).
bool unit_clock_check();
constexpr int64_t kClockStepMs = 50;

// The clocks unit_clock reads (tests: an injected pair); null sets back the machine's.
struct ClockPair {
  int64_t wall_ms, boot_ms;
};
using ClockSource = ClockPair (*)();
void unit_clock_source_set(ClockSource source);
// A new epoch and the wall clock taken afresh, as at start (tests).
void unit_clock_reset();
