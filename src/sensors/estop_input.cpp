/*
 * Debounces one input pin and tells motion about changes of the settled state only, not about
 * every poll. Configure comes before setup and polling, since both do nothing without a pin.
 */
#include "sensors/estop_input.h"

#include "actuation/motion.h"
#include "board/gpio.h"
#include "logging/log.h"

namespace {

int input_pin = -1;
bool low_is_active = true;
int64_t debounce = 10;

bool stable = false;     // the debounced state
bool candidate = false;  // the raw state seen last
int64_t candidate_since = 0;

}  // namespace

void estop_input_configure(int pin, bool active_low, int debounce_ms) {
  input_pin = pin;
  low_is_active = active_low;
  debounce = debounce_ms;
}

bool estop_input_configured() { return input_pin >= 0; }

void estop_input_setup() {
  if (input_pin >= 0) pinMode(input_pin, INPUT);
}

bool estop_input_feed(int64_t now_ms, bool active) {
  if (active != candidate) {
    candidate = active;
    candidate_since = now_ms;
  }
  // With a debounce of 10, a level first seen at 100 counts from the reading at 110; a flip at 105
  // restarts the time. A debounce of 0 accepts a new level at once.
  if (candidate != stable && now_ms - candidate_since >= debounce) stable = candidate;
  return stable;
}

bool estop_input_poll(int64_t now_ms) {
  if (input_pin < 0) return false;
  bool was = stable;
  // Equal truth values mean active: low on an active-low input, or high on an active-high one.
  bool active = (digitalRead(input_pin) == LOW) == low_is_active;
  bool now = estop_input_feed(now_ms, active);
  if (now == was) return now;
  if (now)
    my_zlog_error("Emergency stop input %d active: the unit stops and latches", input_pin);
  else
    my_zlog_warn("Emergency stop input %d released: a re-arm may clear the latch", input_pin);
  motion_input(now);
  return now;
}

void estop_input_reset() {
  input_pin = -1;
  low_is_active = true;
  debounce = 10;
  stable = candidate = false;
  candidate_since = 0;
}
