// One update at a time, from the request to the switch, on a thread of its own: the download,
// the digest, the unpacking, the version placed beside the others, then the switch (state
// "trial", version.conf, `current`). Every step is written to the state first (update/state.h);
// the caller hears of the progress through a callback and of the end once, through `done`.
// The switch ends with a hook that supervision sets to restart into the new version.
#pragma once

#include <functional>
#include <string>

#include "update/checks.h"

// Called once at the end of an update that began: kNone once switched, or the fault with its
// reason. On the update's thread.
using UpdateDone = std::function<void(UpdateFault fault, const std::string& reason)>;

// Judges the request (update_check against the running version); kNone when the update began
// on its thread, else the fault with its reason (logged) and `done` is never called.
UpdateFault update_begin(const UpdateRequest& request, UpdateDone done, std::string& why);

// Called after each step is written to the state (the status shows it). Any thread.
void update_on_progress(void (*progress)());
// Called once the unit is switched to the new version and `done` has been told: the program
// should restart into it. Without one the program runs on.
void update_on_switched(void (*switched)());

// At start: an update that the end of the program cut short before its switch (its step
// downloading, checking, unpacking or switching) is recorded as failed, and what it left half-way
// is removed. A trial and a finished update are left as they are.
void update_recover();

// Ends an update under way at its next step (a download at once), waits for its thread to end.
void update_stop();
