// The configuration request at start and the values it stores. The values are written only
// during start-up, before the worker threads run.
#pragma once

#include <cstddef>

extern bool enable_buzzer_value;   // false until a reply sets it
extern double warn_voltage_value;  // volts, 0.0
extern double err_voltage_value;   // volts, 0.0
extern double shot_speed_value;    // fraction of full duty for software PWM outputs, 0.7
extern char* force_versionptr;     // none until a reply sets it
extern char* errMsgptr;
extern int errCodeValue;

// Restores the values above to their defaults (tests).
void request_values_reset();
