// The configuration request at start and the values it stores. The values are written only
// during start-up, before the worker threads run.
#pragma once

#include <cstddef>
#include <string>

extern bool enable_buzzer_value;   // false until a reply sets it
extern double warn_voltage_value;  // volts, 0.0
extern double err_voltage_value;   // volts, 0.0
extern double shot_speed_value;    // fraction of full duty for software PWM outputs, 0.7
extern char* force_versionptr;     // none until a reply sets it
extern char* errMsgptr;
extern int errCodeValue;

// The configuration endpoint: config_url + "/api/v1/device/config", set by request_date.
extern std::string post;

// Restores the values above to their defaults (tests).
void request_values_reset();

// POSTs {"device_id":"<TOPIC3>"} to the configuration endpoint and applies the reply (any HTTP
// status) with analysis_request_json. Runs once at start-up on the main thread: it sets up and
// cleans up libcurl's global state, which is not thread-safe.
// 1: no libcurl handle could be created; otherwise 0, whatever became of the request (a failed
// transfer is written to the standard error and leaves the defaults).
int request_date();

// The request body, newly allocated (release with cJSON_free), or null when out of memory.
char* wirte_json();

// Applies a reply. 0 settings applied; 1 not JSON (or null); 2 no "data"; 3 no "errCode";
// 6 "errCode" not 0 (only errCodeValue is stored then).
int analysis_request_json(const char* json);
