// How runs of the program ended, base_path("runs.json"), for the safe mode: runs that end
// abnormally `safe_mode_starts` times within `safe_mode_window_s` put the unit in safe mode at
// its next start, and it stays there (across restarts) until a successful update or a request
// clears it. Abnormal: a signal the service manager did not send for a stop, a core dump, the
// manager's watchdog, an exit status other than the refusals at start (1, 2, 3, 7) and the
// program's own restarts (75, 76). A requested reboot or rename and a stop by the manager end
// cleanly; a power cut leaves no record.
#pragma once

#include <cstdint>
#include <string>

// What ended a run abnormally ("killed by signal SEGV", "the watchdog killed it", "exit status
// 4"), or "" when it ended as it should. The arguments are the service manager's
// $SERVICE_RESULT, $EXIT_CODE and $EXIT_STATUS.
std::string run_end_abnormal(const std::string& service_result, const std::string& exit_code,
                             const std::string& exit_status);
// A plain account of how a run ended, for the status's last exit ("exit status 0", "killed by
// signal TERM").
std::string run_end_text(const std::string& exit_code, const std::string& exit_status);

// Records the end of a run at `now_s` (wall clock). 0, or -1 with errno set.
int runs_record_end(const std::string& service_result, const std::string& exit_code,
                    const std::string& exit_status, int64_t now_s);

struct SafeMode {
  bool on = false;
  std::string reason;     // why it is on
  std::string last_exit;  // how the last run ended
};
// At start: in safe mode already, or put in it now by the abnormal ends within the window.
SafeMode runs_safe_mode(int64_t now_s, int starts, int window_s);
// Leaves safe mode and forgets the abnormal ends within the window (the counts over the unit's
// life stay). 0, or -1 with errno set.
int runs_clear();

// At the start of a run: counts it, and keeps why it happened ("start_reason"), told from how the
// run before ended, or from its having left no end. 0, or -1 with errno set.
int runs_count_start();
// Why a start happened, from how the run before ended ("exit status 75", ...), or from no end
// recorded since the start before.
std::string run_start_reason(bool end_recorded, const std::string& last_exit);
