// The judgement of a message's guards (decode.h's Guards): old, reordered and, after the unit
// stalled, unstamped messages are dropped, for the command topic and the control requests alike.
#pragma once

#include <cstdint>

#include "messaging/ack.h"
#include "messaging/decode.h"

// true when the message may go on; false with the reply that says why (logged at warn level).
// `ordered`: the message takes its place in its sender's seq order (the commands that move or
// free the unit; never the latch). `after_stall`: it was read after the unit did not run for a
// while (stall.h).
bool guards_pass(const Guards& guards, bool ordered, bool after_stall, Reply& refusal);

// The last moment on the unit's clock at which a stamped message may still be acted on (its ts
// plus its time to live plus the clock tolerance); INT64_MAX for an unstamped one.
int64_t guards_fresh_until(const Guards& guards);
