// The parts of the diagnostics answer, each gathered as a JSON object from what the modules
// that own it tell. Off the MQTT thread: some read files and /proc.
#pragma once

struct cJSON;

cJSON* diag_identity();
cJSON* diag_motion();
cJSON* diag_counters();
cJSON* diag_faults();
// The log's last `lines` lines of `level` (logging::Level) and above.
cJSON* diag_log(int level, int lines);
cJSON* diag_link();
cJSON* diag_host();
cJSON* diag_settings();
