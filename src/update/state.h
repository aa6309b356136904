// The update's state, base_path("update/state.json"), written durably (beside, synced, renamed)
// at every step so that a power cut at any moment leaves either the step before or the step
// after, never half of one. The download, the check and the switch write it; the trial, the run
// that follows it and the program that judges how a run ended read it.
#pragma once

#include <cstdint>
#include <string>

struct UpdateState {
  // "" (no update ever), "downloading", "checking", "unpacking", "switching", "trial", "done".
  std::string step;
  std::string version;   // the version being installed or tried
  std::string previous;  // the version that ran before it (proven), to go back to
  // With step "done" (or a refusal during the steps): "good", "rolled back", "failed"; the
  // reason of the last two.
  std::string result, reason;
  int64_t trial_deadline_s = 0;  // wall clock: the trial's end
  int starts = 0;                // starts of the trial version so far
};

std::string update_state_path();
// false without a file (a default state then) or when it cannot be read (logged).
bool update_state_read(UpdateState& out);
// 0, or -1 with errno set (logged by the caller).
int update_state_write(const UpdateState& state);

// The state last written or read by this process (read from the file at the first call), for
// the status, which must not read the file each time it is built.
UpdateState update_state_last();
// Forgets it: the next update_state_last reads the file again (tests).
void update_state_forget();

// The text of the status's "update" object: {"version","step","result","reason"}; "" without
// any update.
std::string update_state_status_json(const UpdateState& state);
