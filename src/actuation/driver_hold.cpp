/*
 * Keeps one holder name and the time of its last renewal behind a single mutex, and decides from
 * them who may command the unit. Each query first drops an expired hold, so expiry needs no timer
 * and shows only when somebody asks. Times come from the caller and must share one clock.
 */
#include "actuation/driver_hold.h"

#include <mutex>

#include "base/counters.h"

namespace {

std::mutex lock;
std::string holder;
int64_t last_ms = 0;

// Under the lock: the hold as it stands, an expired one forgotten.
const std::string& current(int64_t now_ms, int64_t hold_ms) {
  // With hold_ms 500, a hold renewed at 1000 stands at 1499 and is gone at 1500.
  if (!holder.empty() && now_ms - last_ms >= hold_ms) holder.clear();
  return holder;
}

}  // namespace

namespace {

// Under the lock.
bool judge(const std::string& driver, const std::string& held_by, bool required, std::string& why) {
  if (driver.empty()) {
    if (!held_by.empty()) {
      why = "the unit is held by driver " + held_by;
      return false;
    }
    if (required) {
      why = "a driver is required (driver_required) and the command names none";
      return false;
    }
    return true;
  }
  if (!held_by.empty() && held_by != driver) {
    why = "the unit is held by driver " + held_by;
    return false;
  }
  return true;
}

}  // namespace

bool driver_hold_would_admit(const std::string& driver, int64_t now_ms, int64_t hold_ms, bool required,
                             std::string& why) {
  std::lock_guard<std::mutex> g(lock);
  return judge(driver, current(now_ms, hold_ms), required, why);
}

bool driver_hold_admit(const std::string& driver, int64_t now_ms, int64_t hold_ms, bool required,
                       std::string& why, bool& changed) {
  std::lock_guard<std::mutex> g(lock);
  // This has to be a copy: current may clear holder and returns a reference to it.
  std::string before = holder;
  const std::string& held_by = current(now_ms, hold_ms);
  // An expiry counts as a change even when the command is then refused.
  changed = held_by != before;
  if (!judge(driver, held_by, required, why)) return false;
  // A command without a name passes without taking the hold or renewing it.
  if (driver.empty()) return true;
  changed = changed || holder != driver;
  // A renewal is not counted, but the same driver coming back after expiry is, since holder is
  // empty by then.
  if (holder != driver) count_event(Count::kHolds);
  holder = driver;
  last_ms = now_ms;
  return true;
}

HoldRelease driver_release(const std::string& driver, int64_t now_ms, int64_t hold_ms, std::string& who) {
  std::lock_guard<std::mutex> g(lock);
  who = current(now_ms, hold_ms);
  if (who.empty()) return HoldRelease::kNotHeld;
  if (who != driver) return HoldRelease::kOtherHolder;
  holder.clear();
  return HoldRelease::kReleased;
}

void driver_hold_renew(const std::string& driver, int64_t now_ms, int64_t hold_ms) {
  std::lock_guard<std::mutex> g(lock);
  // A hold that has run out is not revived here; its driver must be admitted again.
  if (!driver.empty() && current(now_ms, hold_ms) == driver) last_ms = now_ms;
}

std::string driver_holder(int64_t now_ms, int64_t hold_ms) {
  std::lock_guard<std::mutex> g(lock);
  return current(now_ms, hold_ms);
}

void driver_hold_reset() {
  std::lock_guard<std::mutex> g(lock);
  holder.clear();
  last_ms = 0;
}
