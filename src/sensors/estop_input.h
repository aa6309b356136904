// A physical emergency-stop input: while it is active the stop latches and a re-arm is
// refused. Read every few milliseconds and debounced: a level counts once it has held for the
// debounce time, so that a bounce shorter than that changes nothing.
#pragma once

#include <cstdint>

// The input pin, whether it is active when low, and the debounce time. A pin below 0: none.
void estop_input_configure(int pin, bool active_low, int debounce_ms);
bool estop_input_configured();
// Sets the pin up as an input (start-up, before the threads).
void estop_input_setup();

// One reading taken at `now_ms` (the raw level is active or not): the debounced state.
bool estop_input_feed(int64_t now_ms, bool active);
// Reads the pin, debounces, and reports a change to motion (which latches and holds re-arms back).
// Returns the debounced state.
bool estop_input_poll(int64_t now_ms);

// No input, nothing seen (tests).
void estop_input_reset();
