/*
 * Turns a request down at the first test it fails, with a fault and a reason. update_check has the
 * signature verified first, then holds the manifest against this unit and the running version,
 * then asks update_unit_busy, and looks at the URL last. `why` passes through all of these and is
 * overwritten on the way, so its text counts only together with the fault returned.
 */
#include "update/checks.h"

#include "actuation/motion.h"
#include "base/clock.h"
#include "settings/settings.h"
#include "update/fetch.h"
#include "update/layout.h"
#include "update/state.h"

std::string update_unit_busy(const std::string& busy_with) {
  if (!busy_with.empty()) return "an update to version " + busy_with + " is already under way";
  // Latched counts as at rest: a unit in safe mode takes updates.
  switch (motion_state()) {
    case MotionState::kDriving: return "the unit is not at rest (driving)";
    case MotionState::kHalted: return "the unit is stopping";
    case MotionState::kAtRest:
    case MotionState::kLatched: break;
  }
  std::string holder = motion_holder(monotonic_ms());
  if (!holder.empty()) return "driver " + holder + " holds the unit";
  UpdateState state = update_state_last();
  // A trial blocks only while `current` still points to the version on trial; a state left at
  // "trial" for a version no longer linked holds nothing up.
  if (state.step == "trial" && state.version == layout_running_version())
    return "version " + state.version + " is still on trial";
  return "";
}

UpdateFault update_check(const UpdateRequest& r, const std::string& running, const std::string& busy_with,
                         std::string& why) {
  // The key first: a unit without one takes nothing, whatever the manifest holds.
  Verified verified = manifest_verify(r.manifest, g_settings.update_public_key, why);
  if (verified == Verified::kNoKey || verified == Verified::kBadKey) return UpdateFault::kNoKey;
  // A manifest that was not read whole can fail the signature check too, so this test comes before
  // that result is used: its reason names the field.
  if (!r.manifest_problem.empty()) {
    why = r.manifest_problem;
    return UpdateFault::kManifest;
  }
  if (verified != Verified::kOk) return UpdateFault::kManifest;
  const Manifest& m = r.manifest;
  if (m.name != "rcunit") {
    why = "the package is " + m.name + ", not rcunit";
    return UpdateFault::kArchitecture;
  }
  if (m.architecture != unit_architecture()) {
    why = "the package is for " + m.architecture + ", this unit is " + unit_architecture();
    return UpdateFault::kArchitecture;
  }
  // Digit runs compare as numbers, so 1.10 counts as newer than 1.9. An equal version is refused
  // even with allow_downgrade.
  int order = version_compare(m.version, running);
  if (order == 0) {
    why = "version " + m.version + " is already running";
    return UpdateFault::kVersion;
  }
  if (order < 0 && !r.allow_downgrade) {
    why = "version " + m.version + " is older than the running " + running + " (a downgrade needs \"allow_downgrade\":true)";
    return UpdateFault::kVersion;
  }
  why = update_unit_busy(busy_with);
  if (!why.empty()) return UpdateFault::kBusy;
  if (!fetch_url_allowed(r.url, why)) return UpdateFault::kUrl;
  return UpdateFault::kNone;
}
