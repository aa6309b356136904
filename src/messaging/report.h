// The telemetry report: handed its readings, it builds the text and publishes it on TOPIC2 then
// TOPIC3. It reads no bus and no file itself.
#pragma once

// The report's text for the readings and the present texts (ip_address, temperature, the
// version), the caller frees it; or null.
char* report_text(float volts, float amperes);
// Publishes the report (logged at debug level first).
void report_publish(float volts, float amperes);
