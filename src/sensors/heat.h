// The CPU temperature from the thermal zone file (g_settings.thermal_file, thousandths of a
// degree Celsius as text), kept as a number and as the report's text.
#pragma once

// Degrees Celsius of the last reading.
extern float temp_str;
// The last reading as "%.2f°C"; empty before the first, kept when a reading fails.
extern char temperature[20];

// 0: read, or an empty file (nothing changes). 1: a failed reading, with a line on the standard
// error and nothing changed: the file cannot be opened or is not a regular file, or its first
// line does not start with a number (or one too large to show).
int heat_tem();

// Back to no reading (tests).
void heat_reset();
