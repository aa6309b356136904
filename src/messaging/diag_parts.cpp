/*
 * Builds the parts of the diagnostics answer, one function and one JSON object for each, from what
 * the motion, battery, link, log, counter and settings modules report at the moment of the call.
 * Each function returns a new tree that belongs to the caller, and they share no state, so they
 * can run in any order. A reading that cannot be had is mostly left out instead of sent as zero,
 * so a missing member means "not known" or "does not apply". Free text from files, senders and the
 * log is passed through log_excerpt before it enters the tree.
 */
#include "messaging/diag_parts.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "base/clock.h"
#include "base/counters.h"
#include "base/handles.h"
#include "identity/fileopen.h"
#include "identity/judg.h"
#include "logging/excerpt.h"
#include "logging/faults.h"
#include "logging/levels.h"
#include "logging/log.h"
#include "logging/log_tail.h"
#include "logging/threshold.h"
#include "messaging/link.h"
#include "messaging/link_rtt.h"
#include "messaging/rates.h"
#include "messaging/sender_clock.h"
#include "messaging/unit_clock.h"
#include "sensors/battery.h"
#include "settings/settings.h"
#include "settings/settings_shown.h"
#include "update/state.h"

namespace {

// Splits the time into whole seconds for utc_text and a three-digit remainder: 1700000000123 ms
// becomes second 1700000000 and ".123Z".
std::string utc_ms_text(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::string text = utc_text(static_cast<time_t>(ms / 1000));
  char fraction[8];
  snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms % 1000));
  text.pop_back();  // its "Z", after the milliseconds instead
  return text + fraction;
}

void number(cJSON* o, const char* name, double v) { cJSON_AddNumberToObject(o, name, v); }
// cJSON copies the characters, so a temporary string may be passed; the copy ends at the first NUL
// byte.
void text(cJSON* o, const char* name, const std::string& v) { cJSON_AddStringToObject(o, name, v.c_str()); }

// A small file's first bytes (/proc, the thermal zone, runs.json); "" when it cannot be read.
std::string small_file(const std::string& path, size_t most = 65536) {
  // The handle closes the file on either return.
  FileHandle f(fopen(path.c_str(), "rb"));
  if (!f) return "";
  std::string out(most, '\0');
  // Files in /proc report a size of 0, so the length comes from what fread returns, not from
  // asking the file. Content past `most` bytes is dropped without a sign.
  out.resize(fread(&out[0], 1, most, f.get()));
  return out;
}

#ifdef RCUNIT_SIM_BOARD
const char kBoard[] = ", simulated board";
#else
const char kBoard[] = ", board";
#endif

// Indexed by the result number that diag_counters passes to counted_reply, so the order here must
// follow that numbering.
const char* const kResults[kCountResults] = {"applied", "ignored", "dropped", "refused", "superseded"};

}  // namespace

cJSON* diag_identity() {
  cJSON* o = cJSON_CreateObject();
  // A std::string must not be built from a null pointer, hence the empty text while there is no
  // id.
  text(o, "id", TOPIC3 ? TOPIC3 : "");
  // Model 0 leaves the member out; model 7 is shown as "0007".
  if (int model = active_model()) {
    char code[8];
    snprintf(code, sizeof code, "%04d", model);
    text(o, "model", code);
  }
  // Null is read as empty, and line ends are stripped first so that they do not show up in the
  // excerpt.
  const char* version = program_version();
  std::string v = version ? version : "";
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  text(o, "version", log_excerpt(v, 64));
  text(o, "program", RCUNIT_VERSION);
  text(o, "build", std::string(__VERSION__) + kBoard);
  text(o, "started", utc_text(gStart));
  // Taken from the wall clock, so setting the clock after the start shifts it; 0 while gStart is
  // unset.
  number(o, "uptime_s", gStart ? static_cast<double>(time(nullptr) - gStart) : 0);
  // How the run before this one ended, and what the safe mode counts, as the service's end of
  // each run records them.
  JsonHandle runs(cJSON_Parse(small_file(base_path("runs.json")).c_str()));
  // When runs.json is missing or does not parse, `runs` holds null. The cJSON lookups and type
  // checks accept null, so the members below fall back to an empty text, 0 or absence without a
  // separate check.
  const cJSON* last = cJSON_GetObjectItemCaseSensitive(runs.get(), "last_exit");
  text(o, "last_exit", cJSON_IsString(last) ? log_excerpt(last->valuestring, strlen(last->valuestring)) : "");
  const cJSON* start_reason = cJSON_GetObjectItemCaseSensitive(runs.get(), "start_reason");
  if (cJSON_IsString(start_reason))
    text(o, "start_reason", log_excerpt(start_reason->valuestring, strlen(start_reason->valuestring)));
  for (const char* count : {"starts", "abnormal_ends"}) {
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(runs.get(), count);
    number(o, count, cJSON_IsNumber(n) ? n->valuedouble : 0);
  }
  // Those that count toward the safe mode: within its window, since it was last cleared.
  const cJSON* abnormal = cJSON_GetObjectItemCaseSensitive(runs.get(), "abnormal");
  // The file keeps a list here and its length is the count.
  number(o, "abnormal_toward_safe_mode", cJSON_IsArray(abnormal) ? cJSON_GetArraySize(abnormal) : 0);
  cJSON_AddBoolToObject(o, "safe_mode", motion_in_safe_mode());
  const cJSON* reason = cJSON_GetObjectItemCaseSensitive(runs.get(), "reason");
  // The file's reason is shown only while the mode is on, so one still recorded there cannot
  // suggest a safe mode that is over.
  if (motion_in_safe_mode() && cJSON_IsString(reason))
    text(o, "safe_mode_reason", log_excerpt(reason->valuestring, strlen(reason->valuestring)));
  // A start into a new version, or back from one: the update's step and result, as the status has them.
  std::string update = update_state_status_json(update_state_last());
  // The status text is parsed so that it nests as an object, not as quoted JSON; `o` then owns it.
  // Empty or unparsable text leaves "update" out.
  if (cJSON* u = update.empty() ? nullptr : cJSON_Parse(update.c_str())) cJSON_AddItemToObject(o, "update", u);
  return o;
}

cJSON* diag_motion() {
  cJSON* o = cJSON_CreateObject();
  text(o, "state", motion_state_name(motion_state()));
  LatchInfo latch = actuation_latch_info();
  // No "latch" member means that nothing is latched.
  if (latch.cause != LatchCause::kNone) {
    cJSON* l = cJSON_AddObjectToObject(o, "latch");
    text(l, "by", latch_cause_name(latch.cause));
    number(l, "id", latch.id);
    text(l, "reason", log_excerpt(latch.why));
    if (!latch.driver.empty()) text(l, "driver", latch.driver);
    cJSON_AddBoolToObject(l, "saved", latch.saved);
  }
  std::string driver = motion_holder(monotonic_ms());
  if (!driver.empty()) text(o, "driver", driver);
  text(o, "battery", battery_state_name(battery_state()));
  float volts = 0, amperes = 0;
  // The call fills both values, but only the voltage is reported, and only when there is a
  // reading.
  if (battery_last(volts, amperes)) number(o, "battery_v", volts);
  number(o, "limit", actuation_limit_now());
  return o;
}

cJSON* diag_counters() {
  cJSON* o = cJSON_CreateObject();
  cJSON* replies = cJSON_AddObjectToObject(o, "replies");
  for (int r = 0; r < kCountResults; ++r) {
    cJSON* by_code = nullptr;
    // The object for a result is created at its first nonzero count, so results and codes never
    // counted take no room. Twelve replies with result 0 and code 0 give {"applied":{"0":12}}.
    for (int code = 0; code < kCountCodes; ++code) {
      uint64_t n = counted_reply(r, code);
      if (n == 0) continue;
      if (!by_code) by_code = cJSON_AddObjectToObject(replies, kResults[r]);
      number(by_code, std::to_string(code).c_str(), static_cast<double>(n));
    }
  }
  auto c = [](Count k) { return static_cast<double>(counted(k)); };
  number(o, "watchdog_rests", c(Count::kWatchdogRests));
  cJSON* latches = cJSON_AddObjectToObject(o, "latches");
  number(latches, "message", c(Count::kLatchMessage));
  number(latches, "input", c(Count::kLatchInput));
  number(latches, "battery", c(Count::kLatchBattery));
  number(latches, "safe_mode", c(Count::kLatchSafeMode));
  number(o, "rearms", c(Count::kRearms));
  number(o, "holds", c(Count::kHolds));
  number(o, "connections", c(Count::kConnections));
  number(o, "connections_lost", c(Count::kConnectionsLost));
  number(o, "failovers", c(Count::kFailovers));
  text(o, "broker", link_broker());
  cJSON* reports = cJSON_AddObjectToObject(o, "reports");
  number(reports, "sent", c(Count::kReportsSent));
  number(reports, "failed", c(Count::kReportsFailed));
  cJSON* log = cJSON_AddObjectToObject(o, "log");
  cJSON* lines = cJSON_AddObjectToObject(log, "lines");
  // Counter index i stands for level (i + 1) * 20: index 0 is 20 (debug), index 1 is 40.
  for (int i = 0; i < kCountLevels; ++i)
    number(lines, logging::level_lower((i + 1) * 20), static_cast<double>(counted_log_lines(i)));
  number(log, "bytes_written", c(Count::kLogBytes));
  number(log, "files_removed", c(Count::kLogRemovedFiles));
  number(log, "bytes_removed", c(Count::kLogRemovedBytes));
  return o;
}

cJSON* diag_faults() {
  cJSON* o = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(o, "lines");
  // The order of faults_kept is kept. diag_fit shortens a list from its front, so the oldest must
  // come first if the newest are to survive a cut.
  for (const Fault& f : faults_kept()) {
    cJSON* item = cJSON_CreateObject();
    text(item, "at", utc_ms_text(f.at));
    text(item, "level", logging::level_upper(f.level));
    text(item, "text", log_excerpt(f.text, kTailLineBytes));
    cJSON_AddItemToArray(list, item);
  }
  return o;
}

cJSON* diag_log(int level, int lines) {
  cJSON* o = cJSON_CreateObject();
  text(o, "level", logging::level_lower(level));
  number(o, "asked", lines);
  // 0 means that no requested threshold is in force, and the file's own rules are named instead.
  int threshold = log_threshold_at(monotonic_ms());
  text(o, "threshold", threshold ? logging::level_lower(threshold) : "zlog.conf");
  // Lines below WARN wait in memory for a moment: the tail holds them too.
  my_log_flush();
  // `lines` must not be negative, as the cast to size_t would turn it into a huge count;
  // diag_ask_read admits 1 to kTailMost.
  cJSON* list = cJSON_AddArrayToObject(o, "lines");
  for (const std::string& line : log_tail(log_file_path(), level, static_cast<size_t>(lines)))
    cJSON_AddItemToArray(list, cJSON_CreateString(line.c_str()));
  return o;
}

cJSON* diag_link() {
  cJSON* o = cJSON_CreateObject();
  LinkRtt rtt = link_rtt_minute(monotonic_ms());
  double tcp_ms = 0, tcp_variation_ms = 0;
  bool tcp = link_tcp_rtt(tcp_ms, tcp_variation_ms);
  // Tells the reader which figures to go by: acknowledged publications come first, the TCP round
  // trip counts only without them, and otherwise there is nothing. Both sets are still sent when
  // both exist.
  text(o, "measured", rtt.samples > 0 ? "QoS 1 publications (status, diagnostics answers) to their PUBACK"
                      : tcp             ? "idle: the connection's TCP round trip, kept fresh by the keep-alive's ping"
                                        : "nothing yet: no acknowledged publication and no connection");
  // Must agree with the span that link_rtt_minute covers.
  number(o, "window_s", 60);
  number(o, "samples", rtt.samples);
  // Without samples the times are left out, since 0 ms would read as a perfect link.
  if (rtt.samples > 0) {
    number(o, "p50_ms", static_cast<double>(rtt.p50_ms));
    number(o, "worst_ms", static_cast<double>(rtt.worst_ms));
  }
  if (tcp) {
    number(o, "tcp_rtt_ms", tcp_ms);
    number(o, "tcp_rtt_variation_ms", tcp_variation_ms);
  }
  number(o, "unacknowledged", rtt.waiting);
  text(o, "broker", link_broker());
  number(o, "keepalive_s", g_settings.broker_keepalive_s);
  cJSON* rates = cJSON_AddObjectToObject(o, "rates");
  number(rates, "report_period_s", rates_period_s(monotonic_ms()));
  if (time_t until = rates_until()) text(rates, "until", utc_text(until));
  return o;
}

cJSON* diag_host() {
  cJSON* o = cJSON_CreateObject();
  std::string thermal = small_file(g_settings.thermal_file, 64);
  long milli = 0;
  // The file holds thousandths of a degree: 48312 gives 48.312. An unreadable file yields "", from
  // which sscanf converts nothing, so the member is left out.
  if (sscanf(thermal.c_str(), "%ld", &milli) == 1) number(o, "cpu_temp_c", static_cast<double>(milli) / 1000.0);
  double load[3] = {0, 0, 0};
  // Either all three averages are sent or none.
  if (sscanf(small_file("/proc/loadavg", 256).c_str(), "%lf %lf %lf", &load[0], &load[1], &load[2]) == 3) {
    cJSON* l = cJSON_AddArrayToObject(o, "load");
    for (double v : load) cJSON_AddItemToArray(l, cJSON_CreateNumber(v));
  }
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    // sysinfo counts memory in units of mem_unit bytes. Multiplying as double avoids overflow
    // where long has 32 bits: 250000 units of 4096 bytes give 1000000 KiB.
    double unit = static_cast<double>(info.mem_unit);
    number(o, "memory_total_kib", static_cast<double>(info.totalram) * unit / 1024);
    // Buffers count as free here, but the page cache does not, so this can be well below what
    // programs could still obtain.
    number(o, "memory_free_kib", static_cast<double>(info.freeram + info.bufferram) * unit / 1024);
  }
  struct statvfs fs {};
  // f_bavail leaves out the blocks reserved for root and is counted in f_frsize units, not
  // f_bsize.
  if (statvfs(g_settings.base_dir.c_str(), &fs) == 0)
    number(o, "base_dir_free_kib", static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1024);
  text(o, "clock_epoch", unit_clock_epoch());
  // Present even when no sender is known, as an empty list.
  cJSON* senders = cJSON_AddArrayToObject(o, "senders");
  for (const SenderClock& s : sender_clocks()) {
    cJSON* item = cJSON_CreateObject();
    text(item, "driver", log_excerpt(s.sender, 64));
    number(item, "lag_ms", static_cast<double>(s.age_ms));
    cJSON_AddBoolToObject(item, "epoch", s.epoch);
    cJSON_AddItemToArray(senders, item);
  }
  return o;
}

cJSON* diag_settings() {
  cJSON* o = cJSON_CreateObject();
  // Values go out as texts, numbers included, each with an excerpt bound of 512.
  for (const auto& kv : settings_shown()) text(o, kv.first.c_str(), log_excerpt(kv.second, 512));
  return o;
}
