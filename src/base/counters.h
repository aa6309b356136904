// What the unit counts since its start, for the diagnostics answer. Each count is one relaxed
// atomic increment, so that the modules that know an event (the reply path, the watchdog, the
// latch, the session, the report, the log) may count it on any path, the drive path included.
#pragma once

#include <cstdint>

enum class Count : int {
  kWatchdogRests,   // the command watchdog's first rest after commands stopped
  kLatchMessage,    // latches by cause
  kLatchInput,
  kLatchBattery,
  kLatchSafeMode,
  kRearms,
  kHolds,           // a driver took the unit
  kConnections,     // connections to a broker (the first one included)
  kConnectionsLost,
  kFailovers,       // moves to another broker of broker_host's list
  kReportsSent,     // report publications handed to the client (two topics each)
  kReportsFailed,
  kLogBytes,        // bytes written to the log's files
  kLogRemovedFiles, // kept log files removed to stay within log_max_mb
  kLogRemovedBytes,
  kCount
};

void count_event(Count c, uint64_t n = 1);
// A latch of LatchCause `cause` (1 message, 2 input, 3 battery, 4 safe mode).
void count_latch(int cause);
uint64_t counted(Count c);

// Replies by result (AckResult's order) and code (0..99; a larger code counts as 99).
constexpr int kCountResults = 5;
constexpr int kCountCodes = 100;
void count_reply(int result, int code);
uint64_t counted_reply(int result, int code);

// Log lines by level index (0 debug .. 5 fatal).
constexpr int kCountLevels = 6;
void count_log_line(int level_index);
uint64_t counted_log_lines(int level_index);

// Every count back to 0 (tests).
void counters_reset();
