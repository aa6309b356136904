#include "settings/settings_shown.h"

#include <cstdio>
#include <functional>
#include <map>

#include "settings/settings.h"

namespace {

using Show = std::function<std::string(const Settings&)>;

Show of(std::string Settings::*f) { return [f](const Settings& s) { return s.*f; }; }
Show of(int Settings::*f) { return [f](const Settings& s) { return std::to_string(s.*f); }; }
Show of(bool Settings::*f) { return [f](const Settings& s) { return std::string(s.*f ? "true" : "false"); }; }
Show of(double Settings::*f) {
  return [f](const Settings& s) {
    char text[32];
    snprintf(text, sizeof text, "%g", s.*f);
    return std::string(text);
  };
}
Show pin(int Settings::*f) {
  return [f](const Settings& s) { return s.*f < 0 ? std::string() : std::to_string(s.*f); };
}

const std::map<std::string, Show>& shows() {
  static const std::map<std::string, Show> table = {
      {"broker_host", of(&Settings::broker_host)},
      {"broker_port", of(&Settings::broker_port)},
      {"broker_user", of(&Settings::broker_user)},
      {"broker_password", of(&Settings::broker_password)},
      {"broker_cafile", of(&Settings::broker_cafile)},
      {"config_url", of(&Settings::config_url)},
      {"camera_url", of(&Settings::camera_url)},
      {"browser", of(&Settings::browser)},
      {"browser_kill", of(&Settings::browser_kill)},
      {"desktop_user", of(&Settings::desktop_user)},
      {"display", of(&Settings::display)},
      {"xauthority", of(&Settings::xauthority)},
      {"thermal_file", of(&Settings::thermal_file)},
      {"startup_pause_s", of(&Settings::startup_pause_s)},
      {"mqtt_start_delay_s", of(&Settings::mqtt_start_delay_s)},
      {"command_quiet_s", of(&Settings::command_quiet_s)},
      {"command_max_bytes", of(&Settings::command_max_bytes)},
      {"broker_keepalive_s", of(&Settings::broker_keepalive_s)},
      {"status_topic", of(&Settings::status_topic)},
      {"ack_topic_prefix", of(&Settings::ack_topic_prefix)},
      {"control_topic", of(&Settings::control_topic)},
      {"command_ttl_ms", of(&Settings::command_ttl_ms)},
      {"command_resync_s", of(&Settings::command_resync_s)},
      {"clock_tolerance_ms", of(&Settings::clock_tolerance_ms)},
      {"report_first_s", of(&Settings::report_first_s)},
      {"report_period_s", of(&Settings::report_period_s)},
      {"driver_hold_ms", of(&Settings::driver_hold_ms)},
      {"driver_required", of(&Settings::driver_required)},
      {"estop_pin", pin(&Settings::estop_pin)},
      {"estop_active_low", of(&Settings::estop_active_low)},
      {"estop_debounce_ms", of(&Settings::estop_debounce_ms)},
      {"battery_low_v", of(&Settings::battery_low_v)},
      {"battery_critical_v", of(&Settings::battery_critical_v)},
      {"battery_hold_s", of(&Settings::battery_hold_s)},
      {"battery_low_limit", of(&Settings::battery_low_limit)},
      {"battery_hysteresis_v", of(&Settings::battery_hysteresis_v)},
      {"sim_stall_watchdog_s", of(&Settings::sim_stall_watchdog_s)},
      {"http_connect_timeout_s", of(&Settings::http_connect_timeout_s)},
      {"http_timeout_s", of(&Settings::http_timeout_s)},
      {"download_max_mb", of(&Settings::download_max_mb)},
      {"reboot_command", of(&Settings::reboot_command)},
      {"update_public_key", of(&Settings::update_public_key)},
      {"update_allow_http", of(&Settings::update_allow_http)},
      {"update_cafile", of(&Settings::update_cafile)},
      {"update_trial_s", of(&Settings::update_trial_s)},
      {"safe_mode_starts", of(&Settings::safe_mode_starts)},
      {"safe_mode_window_s", of(&Settings::safe_mode_window_s)},
      {"log_max_mb", of(&Settings::log_max_mb)},
      {"log_boost_max_s", of(&Settings::log_boost_max_s)},
      {"sim_trace", of(&Settings::sim_trace)},
      {"sim_bus_voltage", of(&Settings::sim_bus_voltage)},
      {"sim_current", of(&Settings::sim_current)},
  };
  return table;
}

bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "scheme://user:password@host..." with the password redacted.
std::string url_without_password(const std::string& value) {
  size_t scheme = value.find("://");
  if (scheme == std::string::npos) return value;
  size_t start = scheme + 3;
  size_t end = value.find_first_of("/?#", start);
  std::string authority = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return value;
  size_t colon = authority.find(':');
  if (colon == std::string::npos || colon > at) return value;
  return value.substr(0, start + colon + 1) + kRedacted + value.substr(start + at);
}

}  // namespace

std::string setting_redacted(const std::string& key, const std::string& value) {
  if (value.empty()) return value;
  std::string k = lower(key), v = lower(value);
  if (holds(k, "password") || holds(k, "passwd") || holds(k, "token") || holds(k, "secret")) return kRedacted;
  // Key material itself, wherever it stands; a key's file name is no secret.
  if (holds(v, "-----begin") || holds(v, "private key")) return kRedacted;
  if (holds(k, "key") && value.find_first_of(" \t\r\n") != std::string::npos) return kRedacted;
  return url_without_password(value);
}

std::vector<std::pair<std::string, std::string>> settings_shown() {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("base_dir", g_settings.base_dir);
  for (const std::string& key : settings_keys()) {
    auto it = shows().find(key);
    std::string value = it == shows().end() ? "(not shown)" : it->second(g_settings);
    out.emplace_back(key, setting_redacted(key, value));
  }
  return out;
}
