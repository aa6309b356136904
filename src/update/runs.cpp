/*
 * Keeps a JSON record of how runs started and ended, and decides from it whether a start is in
 * safe mode. Operations on the record load the whole file into a Runs, and those that change it
 * write the whole back. runs_record_end belongs after a run and runs_count_start at the next
 * start, which compares the two counts to tell whether the run between left an end.
 * run_start_reason matches the stored wording of run_end_text, so the two must change together.
 */
#include "update/runs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/handles.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

constexpr size_t kMaxKept = 100;

struct Runs {
  std::vector<int64_t> abnormal;  // wall-clock seconds
  bool safe_mode = false;
  std::string reason, last_exit;
  // Counted over the unit's life (the safe mode's clearing keeps them).
  int64_t starts = 0, ends = 0, abnormal_ends = 0;
  std::string start_reason;  // why the running start happened
};

// A missing, non-numeric or negative count reads as 0, so a file without the counters still loads.
int64_t count_of(const cJSON* root, const char* name) {
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(root, name);
  return cJSON_IsNumber(n) && n->valuedouble >= 0 ? static_cast<int64_t>(n->valuedouble) : 0;
}

std::string path() { return base_path("runs.json"); }

// Without a readable file, or with text that does not parse, the result is a default Runs: cJSON's
// lookups and type checks accept the null root and find nothing.
Runs read_runs() {
  Runs r;
  std::string why;
  FileHandle f = open_regular_file(path().c_str(), why);
  if (!f) return r;
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while (text.size() < 65536 && (n = fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
  JsonHandle root{cJSON_Parse(text.c_str())};
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(root.get(), "abnormal");
  const cJSON* t = nullptr;
  cJSON_ArrayForEach(t, list) {
    if (cJSON_IsNumber(t)) r.abnormal.push_back(static_cast<int64_t>(t->valuedouble));
  }
  r.safe_mode = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "safe_mode"));
  const cJSON* reason = cJSON_GetObjectItemCaseSensitive(root.get(), "reason");
  const cJSON* last = cJSON_GetObjectItemCaseSensitive(root.get(), "last_exit");
  if (cJSON_IsString(reason)) r.reason = reason->valuestring;
  if (cJSON_IsString(last)) r.last_exit = last->valuestring;
  r.starts = count_of(root.get(), "starts");
  r.ends = count_of(root.get(), "ends");
  r.abnormal_ends = count_of(root.get(), "abnormal_ends");
  const cJSON* start_reason = cJSON_GetObjectItemCaseSensitive(root.get(), "start_reason");
  if (cJSON_IsString(start_reason)) r.start_reason = start_reason->valuestring;
  return r;
}

int write_runs(const Runs& r) {
  JsonHandle root{cJSON_CreateObject()};
  cJSON* list = cJSON_AddArrayToObject(root.get(), "abnormal");
  // Ends are appended as they are recorded, so the oldest are dropped: with 103 entries, from is 3
  // and entries 3 to 102 are written.
  size_t from = r.abnormal.size() > kMaxKept ? r.abnormal.size() - kMaxKept : 0;
  for (size_t i = from; i < r.abnormal.size(); ++i)
    cJSON_AddItemToArray(list, cJSON_CreateNumber(static_cast<double>(r.abnormal[i])));
  cJSON_AddBoolToObject(root.get(), "safe_mode", r.safe_mode);
  cJSON_AddStringToObject(root.get(), "reason", r.reason.c_str());
  cJSON_AddStringToObject(root.get(), "last_exit", r.last_exit.c_str());
  cJSON_AddNumberToObject(root.get(), "starts", static_cast<double>(r.starts));
  cJSON_AddNumberToObject(root.get(), "ends", static_cast<double>(r.ends));
  cJSON_AddNumberToObject(root.get(), "abnormal_ends", static_cast<double>(r.abnormal_ends));
  cJSON_AddStringToObject(root.get(), "start_reason", r.start_reason.c_str());
  JsonText text{cJSON_PrintUnformatted(root.get())};
  if (!text) {
    errno = ENOMEM;
    return -1;
  }
  return write_file_durably(path(), std::string(text.get()) + "\n");
}

bool clean_status(const std::string& status) {
  for (const char* s : {"0", "1", "2", "3", "7", "75", "76"})
    if (status == s) return true;
  return false;
}

}  // namespace

std::string run_end_text(const std::string& exit_code, const std::string& exit_status) {
  if (exit_code == "exited") return "exit status " + exit_status;
  if (exit_code == "killed") return "killed by signal " + exit_status;
  if (exit_code == "dumped") return "dumped core on signal " + exit_status;
  return exit_code.empty() ? "unknown" : exit_code + " " + exit_status;
}

// Order matters: a watchdog kill may also dump core, and the watchdog is then the reason given. A
// plain signal is judged by service_result, so exit_code "killed" with the result "success" falls
// through to "".
std::string run_end_abnormal(const std::string& service_result, const std::string& exit_code,
                             const std::string& exit_status) {
  if (service_result == "watchdog") return "the service manager's watchdog killed it";
  if (service_result == "core-dump" || exit_code == "dumped") return "it dumped core on signal " + exit_status;
  if (service_result == "signal") return "it was killed by signal " + exit_status;
  if (exit_code == "exited" && !clean_status(exit_status)) return "it ended with exit status " + exit_status;
  return "";
}

int runs_record_end(const std::string& service_result, const std::string& exit_code, const std::string& exit_status,
                    int64_t now_s) {
  Runs r = read_runs();
  r.last_exit = run_end_text(exit_code, exit_status);
  // Catches up after runs that left no end: with 5 starts and 3 ends, a plain increment gives 4
  // and the next start would take this end as missing; the maximum gives 5.
  r.ends = std::max(r.ends + 1, r.starts);
  std::string why = run_end_abnormal(service_result, exit_code, exit_status);
  if (!why.empty()) {
    r.abnormal.push_back(now_s);
    r.abnormal_ends += 1;
  }
  return write_runs(r);
}

SafeMode runs_safe_mode(int64_t now_s, int starts, int window_s) {
  Runs r = read_runs();
  SafeMode s;
  s.last_exit = r.last_exit;
  if (!r.safe_mode) {
    int within = 0;
    // Both edges count: at 1000 with a window of 600, an end at 400 is in and one at 399 is out.
    // Ends dated after now_s, as when the clock was set back, are left out.
    for (int64_t t : r.abnormal) within += t <= now_s && now_s - t <= window_s;
    if (within < starts) return s;
    // Latched in the file, so later starts stay in safe mode after these ends have left the
    // window.
    r.safe_mode = true;
    r.reason = std::to_string(within) + " abnormal ends within " + std::to_string(window_s) + " s";
    write_runs(r);
  }
  s.on = true;
  s.reason = r.reason;
  return s;
}

std::string run_start_reason(bool end_recorded, const std::string& last_exit) {
  // Tested first, because last_exit then still describes an older run.
  if (!end_recorded) return "the run before left no end (a power loss, or the machine stopped)";
  if (last_exit == "exit status 75") return "the run before switched to a new version";
  if (last_exit == "exit status 76") return "the run before failed its trial";
  if (last_exit == "exit status 0" || last_exit == "killed by signal TERM")
    return "the run before was stopped (" + last_exit + ")";
  return "the run before ended: " + last_exit;
}

int runs_count_start() {
  Runs r = read_runs();
  // Every end the service manager told is recorded; a start with none since the last one
  // followed a run that had no end to tell (the first start also has none).
  bool recorded = r.starts == 0 || r.ends >= r.starts;
  // Decided before starts is raised: 4 starts and 4 ends mean the last run's end is known, 4 and 3
  // that it is not.
  r.start_reason = r.starts == 0 && r.last_exit.empty() ? "the first start" : run_start_reason(recorded, r.last_exit);
  r.starts += 1;
  return write_runs(r);
}

int runs_clear() {
  Runs r = read_runs();
  // The list goes together with the flag, or the next runs_safe_mode could count the same ends and
  // switch it on again.
  r.abnormal.clear();
  r.safe_mode = false;
  r.reason.clear();
  return write_runs(r);
}
