/*
 * Builds the unit's retained status texts as JSON and publishes them at QoS 1. The will is set
 * before a connection, status_publish_online sends the first text after it, and status_refresh
 * then sends only a text that differs from the one in published. That string is also the online
 * mark: status_gone empties it, which silences status_refresh and status_publish_again until the
 * next status_publish_online. Texts are built before published_lock is taken, so it is never held
 * together with safe_lock.
 */
#include "messaging/status.h"

#include <mosquitto.h>

#include <cstdio>
#include <ctime>

#include <atomic>
#include <mutex>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "base/clock.h"
#include "base/handles.h"
#include "cloud/request.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/link.h"
#include "messaging/link_rtt.h"
#include "messaging/rates.h"
#include "sensors/battery.h"
#include "settings/settings.h"
#include "update/trial.h"
#include "update/state.h"

namespace {

// No lock guards it: status_configure must run before another thread can build a text.
std::string version_line;
std::atomic<bool> control_granted{false};
std::atomic<bool> suspended_here{false};
std::mutex published_lock;
std::string published;  // the last "online" text sent
std::mutex safe_lock;
std::string safe_reason, last_exit;  // while in safe mode

std::string printed(cJSON* root) {
  JsonText text(cJSON_PrintUnformatted(root));
  return text ? std::string(text.get()) : "";
}

// Returns the message ID, by which a caller can recognise the broker's acknowledgement, or -1 when
// the library refused the message.
int publish(struct mosquitto* m, const std::string& topic, const std::string& text) {
  int mid = -1;
  int sent = link_rtt_publish(Sent::kStatus, mid, [&](int* id) {
    return mosquitto_publish(m, id, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, true);
  });
  if (sent != MOSQ_ERR_SUCCESS) {
    my_zlog_warn("Status to %s not sent: %s", topic.c_str(), mosquitto_strerror(sent));
    return -1;
  }
  return mid;
}

}  // namespace

// The functions here that publish or set the will stop on an empty topic, so that one test covers
// both the switched-off feature and a suspended broker.
std::string status_topic() { return suspended_here ? "" : unit_topic(g_settings.status_topic); }

// A line break at the end is cut off, or it would show up as an escape in the JSON.
void status_configure(const std::string& version) {
  version_line = version;
  while (!version_line.empty() && (version_line.back() == '\n' || version_line.back() == '\r')) version_line.pop_back();
}

std::string status_online_text() {
  JsonHandle root(cJSON_CreateObject());
  if (!root) return "";
  cJSON_AddStringToObject(root.get(), "status", "online");
  cJSON_AddStringToObject(root.get(), "id", TOPIC3 ? TOPIC3 : "");
  // 0 leaves the key out. Four digits as text keep the leading zero: 101 becomes "0101".
  if (int model = active_model()) {
    char code[8];
    snprintf(code, sizeof code, "%04d", model);
    cJSON_AddStringToObject(root.get(), "model", code);
  }
  cJSON_AddStringToObject(root.get(), "version", version_line.c_str());
  char ip[16] = "";
  ip_lookup(ip, sizeof ip);
  cJSON_AddStringToObject(root.get(), "ip", ip);
  cJSON_AddStringToObject(root.get(), "started", utc_text(gStart).c_str());
  if (cJSON* levels = cJSON_AddObjectToObject(root.get(), "levels")) {
    cJSON_AddNumberToObject(levels, "warn_v", warn_voltage_value);
    cJSON_AddNumberToObject(levels, "change_v", err_voltage_value);
    if (g_settings.battery_low_v > 0) cJSON_AddNumberToObject(levels, "low_v", g_settings.battery_low_v);
    if (g_settings.battery_critical_v > 0) cJSON_AddNumberToObject(levels, "critical_v", g_settings.battery_critical_v);
  }
  BatteryState battery = battery_state();
  if (battery != BatteryState::kOff) cJSON_AddStringToObject(root.get(), "battery", battery_state_name(battery));
  LatchInfo latch = actuation_latch_info();
  // The flag is there in both states, but the details follow only while a latch holds, so a reader
  // must not count on them.
  cJSON_AddBoolToObject(root.get(), "estop", latch.cause != LatchCause::kNone);
  if (latch.cause != LatchCause::kNone) {
    cJSON_AddStringToObject(root.get(), "estop_by", latch_cause_name(latch.cause));
    cJSON_AddNumberToObject(root.get(), "latch", latch.id);
    cJSON_AddStringToObject(root.get(), "estop_reason", latch.why.c_str());
    if (!latch.driver.empty()) cJSON_AddStringToObject(root.get(), "estop_driver", latch.driver.c_str());
    cJSON_AddBoolToObject(root.get(), "saved", latch.saved);
  }
  if (!g_settings.control_topic.empty()) cJSON_AddBoolToObject(root.get(), "control", control_granted.load());
  // motion_in_safe_mode decides whether the keys appear; the two texts are empty unless
  // status_safe_mode_set was last called with on.
  if (motion_in_safe_mode()) {
    std::lock_guard<std::mutex> g(safe_lock);
    cJSON_AddBoolToObject(root.get(), "safe_mode", true);
    cJSON_AddStringToObject(root.get(), "safe_mode_reason", safe_reason.c_str());
    cJSON_AddStringToObject(root.get(), "last_exit", last_exit.c_str());
  }
  std::string driver = motion_holder(monotonic_ms());
  if (!driver.empty()) cJSON_AddStringToObject(root.get(), "driver", driver.c_str());
  // The rates in force, so that a console that opens late knows them.
  if (cJSON* rates = cJSON_AddObjectToObject(root.get(), "rates")) {
    cJSON_AddNumberToObject(rates, "report_period_s", rates_period_s(monotonic_ms()));
    // Only a requested period has an end; without one the key is missing.
    if (time_t until = rates_until()) cJSON_AddStringToObject(rates, "until", utc_text(until).c_str());
  }
  // The state comes as JSON text and is parsed again so that it nests as an object, not as a
  // quoted string; text that does not parse is left out.
  std::string update = update_state_status_json(update_state_last());
  if (!update.empty()) {
    if (cJSON* object = cJSON_Parse(update.c_str())) cJSON_AddItemToObject(root.get(), "update", object);
  }
  return printed(root.get());
}

std::string status_offline_text(const char* reason, bool with_time) {
  JsonHandle root(cJSON_CreateObject());
  if (!root) return "";
  cJSON_AddStringToObject(root.get(), "status", "offline");
  cJSON_AddStringToObject(root.get(), "reason", reason);
  cJSON_AddStringToObject(root.get(), "id", TOPIC3 ? TOPIC3 : "");
  if (with_time) cJSON_AddStringToObject(root.get(), "at", utc_text(time(nullptr)).c_str());
  return printed(root.get());
}

void status_will_set(struct mosquitto* m) {
  std::string topic = status_topic();
  if (topic.empty()) return;
  // No time in the will: its text is fixed before the connection, so "at" would give the time of
  // connecting, not of the loss.
  std::string text = status_offline_text("lost", false);
  int set = mosquitto_will_set_v5(m, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, true, nullptr);
  if (set != MOSQ_ERR_SUCCESS) my_zlog_warn("Will on %s not set: %s", topic.c_str(), mosquitto_strerror(set));
}

void status_safe_mode_set(bool on, const std::string& reason, const std::string& last) {
  std::lock_guard<std::mutex> g(safe_lock);
  safe_reason = on ? reason : "";
  last_exit = on ? last : "";
}

void status_publish_online(struct mosquitto* m) {
  // Connected and subscribed: what a version on trial must reach (the status too, where it goes).
  trial_note_online();
  std::string topic = status_topic();
  if (topic.empty()) return;
  std::string text = status_online_text();
  std::lock_guard<std::mutex> g(published_lock);
  // The lock is held across the send, so status_gone cannot empty published between the send and
  // the assignment and leave the unit marked online.
  publish(m, topic, text);
  published = text;
}

void status_refresh() {
  std::string topic = status_topic();
  struct mosquitto* m = mosq.load();
  if (topic.empty() || !m) return;
  std::string text = status_online_text();
  std::lock_guard<std::mutex> g(published_lock);
  // Only while online: after a goodbye "offline" must stand.
  if (published.empty() || text == published) return;
  publish(m, topic, text);
  published = text;
}

// Skips the comparison with published, since the caller wants the acknowledgement rather than the
// news; storing the text keeps a later status_refresh from repeating it.
int status_publish_again() {
  std::string topic = status_topic();
  struct mosquitto* m = mosq.load();
  if (topic.empty() || !m) return -1;
  std::string text = status_online_text();
  std::lock_guard<std::mutex> g(published_lock);
  if (published.empty()) return -1;
  published = text;
  return publish(m, topic, text);
}

void status_control_set(bool granted) { control_granted = granted; }

void status_suspend(bool suspended) { suspended_here = suspended; }
bool status_suspended() { return suspended_here.load(); }

void status_gone() {
  std::lock_guard<std::mutex> g(published_lock);
  published.clear();
}
