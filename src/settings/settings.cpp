#include "settings/settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

extern char** environ;

Settings g_settings;

namespace {

using Setter = std::function<bool(const std::string& value, std::string& why)>;

bool parse_int(const std::string& v, long lo, long hi, int& out, std::string& why, const char* what) {
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
    why = "'" + v + "' is not " + what;
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

bool parse_double(const std::string& v, double& out, std::string& why) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d)) {
    why = "'" + v + "' is not a number";
    return false;
  }
  out = d;
  return true;
}

Setter text(std::string Settings::*field, bool may_be_empty = true) {
  return [field, may_be_empty](const std::string& v, std::string& why) {
    if (!may_be_empty && v.empty()) {
      why = "must not be empty";
      return false;
    }
    g_settings.*field = v;
    return true;
  };
}

Setter integer(int Settings::*field, long lo, long hi, const char* what) {
  return [=](const std::string& v, std::string& why) {
    return parse_int(v, lo, hi, g_settings.*field, why, what);
  };
}

Setter number(double Settings::*field) {
  return [=](const std::string& v, std::string& why) { return parse_double(v, g_settings.*field, why); };
}

Setter url(std::string Settings::*field) {
  return [=](const std::string& v, std::string& why) {
    if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
      why = "'" + v + "' is not an http:// or https:// address";
      return false;
    }
    g_settings.*field = v;
    return true;
  };
}

const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"broker_host", text(&Settings::broker_host, false)},
      {"broker_port", integer(&Settings::broker_port, 1, 65535, "a port number (1..65535)")},
      {"broker_user", text(&Settings::broker_user)},
      {"broker_password", text(&Settings::broker_password)},
      {"broker_cafile", text(&Settings::broker_cafile)},
      {"config_url", url(&Settings::config_url)},
      {"camera_url", url(&Settings::camera_url)},
      {"browser", text(&Settings::browser, false)},
      {"desktop_user", text(&Settings::desktop_user, false)},
      {"display", text(&Settings::display, false)},
      {"xauthority", text(&Settings::xauthority)},
      {"thermal_file", text(&Settings::thermal_file, false)},
      {"startup_pause_s", integer(&Settings::startup_pause_s, 0, 86400, "a pause in whole seconds (0..86400)")},
      {"mqtt_start_delay_s", integer(&Settings::mqtt_start_delay_s, 0, 3600, "a delay in whole seconds (0..3600)")},
      {"command_quiet_s", integer(&Settings::command_quiet_s, 0, 3600, "a time in whole seconds (0..3600)")},
      {"http_connect_timeout_s", integer(&Settings::http_connect_timeout_s, 1, 3600, "a time limit in whole seconds (1..3600)")},
      {"http_timeout_s", integer(&Settings::http_timeout_s, 1, 86400, "a time limit in whole seconds (1..86400)")},
      {"reboot_command", text(&Settings::reboot_command, false)},
      {"log_max_mb", integer(&Settings::log_max_mb, 1, 1048576, "a size in whole MiB (1..1048576)")},
      {"sim_trace", text(&Settings::sim_trace)},
      {"sim_bus_voltage", number(&Settings::sim_bus_voltage)},
      {"sim_current", number(&Settings::sim_current)},
  };
  return table;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool apply(const std::string& where, const std::string& key, const std::string& value, std::string& error) {
  auto it = setters().find(key);
  if (it == setters().end()) {
    error = where + ": unknown setting '" + key + "'";
    return false;
  }
  std::string why;
  if (!it->second(value, why)) {
    // A refused secret is named, never shown.
    if (key == "broker_password") why = "is not acceptable";
    error = where + ": " + key + ": " + why;
    return false;
  }
  return true;
}

bool load_file(const std::string& path, std::string& error, std::string& warning) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // no file: defaults and environment only
    error = path + ": cannot be read";
    return false;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
    warning = path + ": readable by others; it may hold the broker password (chmod 600 it)";
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::string where = path + ":" + std::to_string(number);
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = where + ": expected 'key = value'";
      return false;
    }
    std::string key = trim(t.substr(0, eq));
    if (key == "base_dir") {
      error = where + ": base_dir can be set only by the environment (RCUNIT_BASE_DIR)";
      return false;
    }
    if (!apply(where, key, trim(t.substr(eq + 1)), error)) return false;
  }
  return true;
}

}  // namespace

bool settings_load(std::string& error, std::string& warning) {
  g_settings = Settings{};
  error.clear();
  warning.clear();

  if (const char* b = std::getenv("RCUNIT_BASE_DIR")) {
    std::string dir = b;
    if (dir.empty() || dir[0] != '/') {
      error = "RCUNIT_BASE_DIR: base_dir: '" + dir + "' is not an absolute directory path";
      return false;
    }
    if (dir.back() != '/') dir += '/';
    g_settings.base_dir = dir;
  }
  if (!load_file(base_path("rcunit.conf"), error, warning)) return false;

  // The environment overrides the file, one RCUNIT_<KEY> per setting.
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("RCUNIT_", 0) != 0) continue;
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string key = lower(name.substr(7));
    if (key == "base_dir") continue;
    if (!apply(name, key, eq == std::string::npos ? "" : entry.substr(eq + 1), error)) return false;
  }
  return true;
}

std::vector<std::string> settings_keys() {
  std::vector<std::string> keys;
  for (const auto& entry : setters()) keys.push_back(entry.first);
  return keys;
}

std::string base_path(const std::string& name) { return g_settings.base_dir + name; }
