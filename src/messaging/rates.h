// Telemetry on demand: the report's period for a while (the request rates), then
// report_period_s again; and one report at once. The telemetry loop reads what is in force;
// the voltage alarm keeps report_period_s whatever the report's period.
#pragma once

#include <cstdint>
#include <ctime>

// From now (`now_ms`, monotonic) for `duration_s`: a report every `period_s`.
void rates_set(int period_s, int duration_s, int64_t now_ms);
// report_period_s again.
void rates_clear();
// The period in force at `now_ms`.
int rates_period_s(int64_t now_ms);
// Until when (wall clock) a requested period holds; 0 when report_period_s does.
time_t rates_until();
// Ends a requested period whose time is up: true when it ended now.
bool rates_expired(int64_t now_ms);
// One report at once: asked, and taken by the telemetry loop.
void rates_report_now();
bool rates_take_report_now();
