// The judgement of a message's guards (decode.h's Guards): stale and reordered messages are
// dropped, for the command topic and the control requests alike.
#pragma once

#include "messaging/ack.h"
#include "messaging/decode.h"

// true when the message may go on; false with the reply that says why (logged at warn level).
// `ordered`: the message takes its place in its sender's seq order (the commands that move or
// free the unit; never the latch).
bool guards_pass(const Guards& guards, bool ordered, Reply& refusal);
