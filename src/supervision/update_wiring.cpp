/*
 * Ties the update code to the running unit at start. It hands over the self-test and the two ways
 * to end the process, then counts this start and lets the recorded runs decide whether the outputs
 * stay latched. Both endings go through stop_unit_with_status and differ in exit status and
 * reason.
 */
#include "supervision/update_wiring.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/status.h"
#include "sensors/battery.h"
#include "settings/settings.h"
#include "supervision/signals.h"
#include "update/apply.h"
#include "update/runs.h"
#include "update/trial.h"

namespace {

// The self-test of a version on trial: what it must do as the version before it did.
std::string self_test() {
  // Only an ID of 14 characters whose third to sixth name a known model can fail here, so a unit
  // without an ID passes.
  const char* id = TOPIC3 ? TOPIC3 : "";
  if (std::string(id).size() == 14 && model_row_for(std::string(id).substr(2, 4).c_str()) && !active_model())
    return "the model of ID " + std::string(id) + " is not set up";
  if (actuation_halted()) return "the outputs are halted";
  if (battery_enabled() && battery_state() == BatteryState::kUnknown) return "the power monitor does not answer";
  if (!TOPIC || !*TOPIC) return "no command topic";
  return "";
}

void trial_failed(const std::string&) { stop_unit_with_status(kExitTrialFailed, "trial failed"); }

// Switched to a new version: its trial begins with the next start, which the service manager
// makes (Restart=always).
void switched() { stop_unit_with_status(kExitUpdated, "updating"); }

}  // namespace

void update_start_of_run() {
  // The hooks go in before trial_begin_run, so that whatever it starts finds them set.
  trial_self_test_set(self_test);
  trial_failed_set(trial_failed);
  update_on_switched(switched);
  trial_begin_run();
  if (runs_count_start() != 0)
    my_zlog_error("Run record %s not written: %s", base_path("runs.json").c_str(), strerror(errno));
  const Settings& s = g_settings;
  SafeMode mode = runs_safe_mode(time(nullptr), s.safe_mode_starts, s.safe_mode_window_s);
  // Set even when the mode is off, so the status is given the last exit in both cases.
  status_safe_mode_set(mode.on, mode.reason, mode.last_exit);
  if (!mode.on) return;
  motion_safe_mode(true, "safe mode: " + mode.reason);
  my_zlog_error("Safe mode (%s; the last run: %s): the outputs stay at rest and latched, drive and pin commands "
                "are refused; an update or the request safe_mode ends it",
                mode.reason.c_str(), mode.last_exit.c_str());
}
