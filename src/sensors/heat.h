// The CPU temperature from the thermal zone file (g_settings.thermal_file, thousandths of a
// degree Celsius as text), kept as a number and as the report's text.
#pragma once

// Degrees Celsius of the last reading.
extern float temp_str;
// The last reading as "%.2f°C"; empty before the first, kept when a reading fails.
extern char temperature[20];

// 1: the file cannot be opened (a perror-style line on standard error, nothing changes).
// 0: it was opened; an empty file changes nothing, text that is not a number reads as 0.
int heat_tem();

// Back to no reading (tests).
void heat_reset();
