// The requests diag, rates and log on the control topics. A diagnostics answer is gathered on a
// thread of its own, never on the MQTT thread, and sent as one reply of at most kDiagBound
// bytes at QoS 1; a request while one is gathered is answered busy (code 70).
#pragma once

#include <cstdint>

#include "messaging/ack.h"

#include "messaging/diag_request.h"

// diag answers on `route` later (from its thread); rates and log answer at once.
Reply diag_by_request(const DiagAsk& ask, const AckRoute& route);
Reply rates_by_request(const RatesAsk& ask);
Reply log_by_request(const LogAsk& ask);

// The telemetry loop's tick: a requested report period or log threshold whose time is up ends
// here, with a line in the log and the status.
void diag_tick(int64_t now_ms);

// The answer's text for `parts` (DiagPart bits), as the thread sends it (tests, the bench).
// `cut`: whether the bound cut it.
std::string diag_answer(const DiagAsk& ask, bool& cut);

// Waits until no answer is being gathered (tests).
void diag_wait_idle();
