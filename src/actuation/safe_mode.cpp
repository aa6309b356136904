// Safe mode's flag, beside motion: motion refuses every re-arm while it is on.
#include <atomic>

#include "actuation/motion.h"

namespace {

std::atomic<bool> safe_mode{false};

}  // namespace

void motion_safe_mode(bool on, const std::string& why) {
  safe_mode = on;
  if (on) actuation_latch(LatchCause::kSafeMode, why);
}

bool motion_in_safe_mode() { return safe_mode.load(); }
