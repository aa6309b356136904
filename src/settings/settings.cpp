/*
 * Fills g_settings from three layers: built-in defaults, then rcunit.conf, then RCUNIT_
 * environment variables, each overriding the one before. File lines and variables both end in
 * apply, which looks the key up in one table of setters; a setter checks the text and stores it,
 * or gives the reason for refusing it. The base directory is read first because it decides where
 * the file lies, and settings_load checks what depends on several settings last. The loads share
 * g_settings and only_keys, so two of them must not overlap.
 */
#include "settings/settings.h"

#include "base/handles.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

extern char** environ;

Settings g_settings;

namespace {

using Setter = std::function<bool(const std::string& value, std::string& why)>;

// A value longer than this is refused before anything else looks at it.
constexpr size_t kMaxValueBytes = 4096;

// A value or key for an error line: quoted, at most 64 bytes of it, anything but printable
// ASCII as \xNN, so that the line stays one short line.
std::string quoted(const std::string& v) {
  // The cut is made before the escaping, so 64 unprintable bytes can still grow to 256 characters.
  return "'" + printable_ascii(v.substr(0, 64)) + (v.size() > 64 ? "..." : "") + "'";
}

// strtol and strtod would skip leading blanks: a number must stand alone.
bool bare(const std::string& v, std::string& why) {
  // Values from the file arrive trimmed, but those from the environment do not, nor does the port
  // in "host: 1883"; this is where their blanks are refused.
  if (!v.empty() && (std::isspace(static_cast<unsigned char>(v.front())) || std::isspace(static_cast<unsigned char>(v.back())))) {
    why = quoted(v) + " has blanks around the number";
    return false;
  }
  return true;
}

// Writes `out` only on success, so a refused value leaves the setting as it was. The bounds must
// fit an int, since the cast relies on them.
bool parse_int(const std::string& v, long lo, long hi, int& out, std::string& why, const char* what) {
  if (!bare(v, why)) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The empty string needs its own test: strtol converts nothing and leaves `end` on the
  // terminating NUL, which looks like a complete number. "12x" fails because `end` stops at the x.
  if (v.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
    why = quoted(v) + " is not " + what;
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

bool parse_double(const std::string& v, double& out, std::string& why) {
  if (!bare(v, why)) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // strtod accepts "inf" and "nan" as numbers; isfinite refuses them, so the range comparisons
  // made later do not meet a NaN.
  if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d)) {
    why = quoted(v) + " is not a number";
    return false;
  }
  out = d;
  return true;
}

// The setter keeps a pointer to the member, not to a value, and finds g_settings when it runs. The
// table can therefore be built once and still serve after g_settings has been replaced by fresh
// defaults.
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
  // The capture copies the pointer `what`, not its text, so it must outlive the table, as a string
  // literal does.
  return [=](const std::string& v, std::string& why) {
    return parse_int(v, lo, hi, g_settings.*field, why, what);
  };
}

Setter number(double Settings::*field) {
  return [=](const std::string& v, std::string& why) { return parse_double(v, g_settings.*field, why); };
}

Setter boolean(bool Settings::*field) {
  return [=](const std::string& v, std::string& why) {
    // Compared in lower case, so "Yes" and "ON" count. An empty value is neither true nor false
    // and is refused.
    std::string l = v;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "true" || l == "yes" || l == "on" || l == "1") {
      g_settings.*field = true;
    } else if (l == "false" || l == "no" || l == "off" || l == "0") {
      g_settings.*field = false;
    } else {
      why = quoted(v) + " is not true or false";
      return false;
    }
    return true;
  };
}

// A number within [lo, hi]; `what` says what it is.
Setter ranged(double Settings::*field, double lo, double hi, const char* what) {
  return [=](const std::string& v, std::string& why) {
    // Parsed into a local first: parse_double would otherwise store a number before its range is
    // known.
    double d = 0;
    if (!parse_double(v, d, why)) return false;
    if (d < lo || d > hi) {
      why = quoted(v) + " is not " + what;
      return false;
    }
    g_settings.*field = d;
    return true;
  };
}

// Empty for none, else a pin of the library's numbering that is not a bus pin.
Setter input_pin(int Settings::*field) {
  return [=](const std::string& v, std::string& why) {
    // -1 is the value estop_input_configure takes as no input, so an empty value switches off a
    // pin set by an earlier layer.
    if (v.empty()) {
      g_settings.*field = -1;
      return true;
    }
    int pin = -1;
    if (!parse_int(v, 0, 39, pin, why, "a pin number (0..39)")) return false;
    // Pins 0 and 1 are the defaults of sda_pin and scl_pin. They pass the range above so that the
    // refusal can name the real reason.
    if (pin <= 1) {
      why = "pin " + v + " is the power monitor's bus";
      return false;
    }
    g_settings.*field = pin;
    return true;
  };
}

Setter url(std::string Settings::*field) {
  return [=](const std::string& v, std::string& why) {
    if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
      why = quoted(v) + " is not an http:// or https:// address";
      return false;
    }
    g_settings.*field = v;
    return true;
  };
}

// A topic (or topic prefix) of the unit's own, <ID> standing for its ID: no wildcard, and not
// one of the command or report topics, so that nothing the unit publishes there can be taken
// for a command or a report.
Setter unit_topic_setting(std::string Settings::*field) {
  return [=](const std::string& v, std::string& why) {
    if (v.find_first_of("+#") != std::string::npos) {
      why = quoted(v) + " holds a wildcard (+ or #)";
      return false;
    }
    // The value is compared as written, with <ID> not yet replaced; that is why the placeholder
    // itself appears here.
    if (v.rfind("app2dev/", 0) == 0 || v.rfind("dev2app/", 0) == 0 || v == "<ID>") {
      why = quoted(v) + " would be a command or report topic";
      return false;
    }
    g_settings.*field = v;
    return true;
  };
}

// The control requests come on its sub-topics, so it must name this unit alone and no topic the
// unit already uses.
Setter control_topic_setting() {
  return [](const std::string& v, std::string& why) {
    // An empty value skips the checks and is stored as it is; back() below needs at least one
    // character.
    if (!v.empty()) {
      if (v.find_first_of("+#") != std::string::npos) {
        why = quoted(v) + " holds a wildcard (+ or #)";
        return false;
      }
      if (v.find("<ID>") == std::string::npos) {
        why = quoted(v) + " does not hold <ID>: every unit would take the same requests";
        return false;
      }
      // These are whole-value comparisons, so a deeper topic such as "app2dev/<ID>/control" is
      // accepted.
      if (v == "app2dev/<ID>" || v == "dev2app/<ID>" || v == "<ID>" || v.back() == '/') {
        why = quoted(v) + " would be a command or report topic";
        return false;
      }
    }
    g_settings.control_topic = v;
    return true;
  };
}

// The table is built on the first call and kept. A key must be in lower case, because names from
// the environment are lowered before the lookup, and a key with no entry here is refused from both
// sources. base_dir has no entry on purpose: load_base_dir handles it.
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
      {"browser_kill", text(&Settings::browser_kill, false)},
      {"desktop_user", text(&Settings::desktop_user, false)},
      {"display", text(&Settings::display, false)},
      {"xauthority", text(&Settings::xauthority)},
      {"thermal_file", text(&Settings::thermal_file, false)},
      {"startup_pause_s", integer(&Settings::startup_pause_s, 0, 86400, "a pause in whole seconds (0..86400)")},
      {"mqtt_start_delay_s", integer(&Settings::mqtt_start_delay_s, 0, 3600, "a delay in whole seconds (0..3600)")},
      {"command_quiet_s", integer(&Settings::command_quiet_s, 0, 3600, "a time in whole seconds (0..3600)")},
      {"command_max_bytes", integer(&Settings::command_max_bytes, 64, 256 * 1024 * 1024, "a size in bytes (64..268435456)")},
      {"broker_keepalive_s", integer(&Settings::broker_keepalive_s, 5, 65535, "a keep-alive in whole seconds (5..65535)")},
      {"status_topic", unit_topic_setting(&Settings::status_topic)},
      {"ack_topic_prefix", unit_topic_setting(&Settings::ack_topic_prefix)},
      {"control_topic", control_topic_setting()},
      {"command_ttl_ms", integer(&Settings::command_ttl_ms, 1, 86400000, "a time to live in milliseconds (1..86400000)")},
      {"command_resync_s", integer(&Settings::command_resync_s, 1, 3600, "a time in whole seconds (1..3600)")},
      {"clock_tolerance_ms", integer(&Settings::clock_tolerance_ms, 0, 5000, "a time in milliseconds (0..5000)")},
      {"report_first_s", integer(&Settings::report_first_s, 0, 86400, "a delay in whole seconds (0..86400)")},
      {"report_period_s", integer(&Settings::report_period_s, 1, 86400, "a period in whole seconds (1..86400)")},
      {"driver_hold_ms", integer(&Settings::driver_hold_ms, 1, 600000, "a time in milliseconds (1..600000)")},
      {"driver_required", boolean(&Settings::driver_required)},
      {"estop_pin", input_pin(&Settings::estop_pin)},
      {"estop_active_low", boolean(&Settings::estop_active_low)},
      {"estop_debounce_ms", integer(&Settings::estop_debounce_ms, 0, 1000, "a time in milliseconds (0..1000)")},
      {"battery_low_v", ranged(&Settings::battery_low_v, 0, 100, "a voltage from 0 to 100")},
      {"battery_critical_v", ranged(&Settings::battery_critical_v, 0, 100, "a voltage from 0 to 100")},
      {"battery_hold_s", integer(&Settings::battery_hold_s, 0, 3600, "a time in whole seconds (0..3600)")},
      {"battery_low_limit", ranged(&Settings::battery_low_limit, 0, 1, "a fraction from 0 to 1")},
      {"battery_hysteresis_v", ranged(&Settings::battery_hysteresis_v, 0, 10, "a voltage from 0 to 10")},
      {"sim_stall_watchdog_s", integer(&Settings::sim_stall_watchdog_s, 0, 86400, "a time in whole seconds (0..86400)")},
      {"http_connect_timeout_s", integer(&Settings::http_connect_timeout_s, 1, 3600, "a time limit in whole seconds (1..3600)")},
      {"http_timeout_s", integer(&Settings::http_timeout_s, 1, 86400, "a time limit in whole seconds (1..86400)")},
      {"download_max_mb", integer(&Settings::download_max_mb, 1, 4096, "a size in whole MiB (1..4096)")},
      {"reboot_command", text(&Settings::reboot_command, false)},
      {"update_public_key", text(&Settings::update_public_key)},
      {"update_allow_http", boolean(&Settings::update_allow_http)},
      {"update_cafile", text(&Settings::update_cafile)},
      {"update_trial_s", integer(&Settings::update_trial_s, 10, 3600, "a time in whole seconds (10..3600)")},
      {"safe_mode_starts", integer(&Settings::safe_mode_starts, 2, 100, "a count of starts (2..100)")},
      {"safe_mode_window_s", integer(&Settings::safe_mode_window_s, 10, 86400, "a time in whole seconds (10..86400)")},
      {"log_max_mb", integer(&Settings::log_max_mb, 1, 1048576, "a size in whole MiB (1..1048576)")},
      {"log_boost_max_s", integer(&Settings::log_boost_max_s, 10, 86400, "a time in whole seconds (10..86400)")},
      {"sim_trace", text(&Settings::sim_trace)},
      {"sim_bus_voltage", number(&Settings::sim_bus_voltage)},
      {"sim_current", number(&Settings::sim_current)},
  };
  return table;
}

// Carriage returns count as blanks, so a file with CRLF line ends reads the same. Text of blanks
// alone gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char other than EOF, which a byte above
  // 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// While settings_load_only runs: the keys it reads; every other key is passed over unread.
const std::vector<std::string>* only_keys = nullptr;

// The one gate for file and environment: `where` is the line or the variable that the error names.
// Returns false with `error` set when the setting is refused.
bool apply(const std::string& where, const std::string& key, const std::string& value, std::string& error) {
  // This comes before the lookup, so in a partial load even an unknown key is passed over without
  // an error.
  if (only_keys && std::find(only_keys->begin(), only_keys->end(), key) == only_keys->end()) return true;
  auto it = setters().find(key);
  if (it == setters().end()) {
    error = where + ": unknown setting " + quoted(key);
    return false;
  }
  std::string why;
  if (value.size() > kMaxValueBytes) {
    why = "the value is " + std::to_string(value.size()) + " bytes long, more than " + std::to_string(kMaxValueBytes);
  } else if (value.find('\0') != std::string::npos) {
    why = "the value holds a NUL byte";
  }
  if (why.empty() && !it->second(value, why)) {
    // A refused secret is named, never shown.
    if (key == "broker_password") why = "is not acceptable";
  }
  // Only `why` decides here, so a setter that refuses a value must also give a reason; a false
  // with an empty `why` would count as accepted.
  if (!why.empty()) {
    error = where + ": " + key + ": " + why;
    return false;
  }
  return true;
}

// One line of the settings file; `where` is "<path>:<line number>".
bool load_line(const std::string& where, const std::string& line, std::string& error) {
  std::string t = trim(line);
  // A # opens a comment only at the start of a line; later in the line it belongs to the value, as
  // in a password that holds one.
  if (t.empty() || t[0] == '#') return true;
  // The first = divides the line, so a value may hold more of them: "broker_password = a=b" gives
  // the value "a=b".
  size_t eq = t.find('=');
  if (eq == std::string::npos) {
    error = where + ": expected 'key = value'";
    return false;
  }
  std::string key = trim(t.substr(0, eq));
  // Refused here because the file is itself found through base_dir. In a partial load the line
  // goes on to apply, which passes over a key that was not asked for.
  if (key == "base_dir" && !only_keys) {
    error = where + ": base_dir can be set only by the environment (RCUNIT_BASE_DIR)";
    return false;
  }
  return apply(where, key, trim(t.substr(eq + 1)), error);
}

// True when every line was taken or there is no file. On a refusal the lines before it have
// already been stored in g_settings.
bool load_file(const std::string& path, std::string& error, std::string& warning) {
  // O_NONBLOCK: a FIFO must be refused, not waited on for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // no file: defaults and environment only
    error = path + ": cannot be read: " + strerror(errno);
    return false;
  }
  struct stat st {};
  // The descriptor is examined rather than the path, so the checks hold for the very file that is
  // read below, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    error = path + ": cannot be read: " + strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file (" + file_type(st.st_mode) + ")";
    close(fd);
    return false;
  }
  // Any group or other permission bit sets the warning, but the file is still read: 0640 warns,
  // 0600 does not.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    warning = path + ": readable by others; it may hold the broker password (chmod 600 it)";
  FileHandle in(fdopen(fd, "r"));
  if (!in) {
    error = path + ": cannot be read: " + strerror(errno);
    // The descriptor is closed by hand only when fdopen failed; after a success it belongs to the
    // stream.
    close(fd);
    return false;
  }
  // getline(3) keeps the bytes after a NUL, which a value must not hold.
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  int number = 0;
  bool ok = true;
  while (ok && (length = getline(&buffer, &capacity, in.get())) >= 0) {
    ++number;
    std::string line(buffer, static_cast<size_t>(length));
    // The last line of a file may lack its newline, so it is removed only when present.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The loop ends at the first refused line, so `error` keeps the message for that one.
    ok = load_line(path + ":" + std::to_string(number), line, error);
  }
  // Handed over only after the loop, since getline may move the buffer whenever it has to grow it.
  CText line_buffer(buffer);
  // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
  if (ok && ferror(in.get())) {
    error = path + ": cannot be read: " + strerror(errno);
    ok = false;
  }
  return ok;
}


}  // namespace

// Splits a comma-separated list and keeps its order. With default port 1883, "a,
// b:1884,[::1]:1885" gives a on 1883, b on 1884 and ::1 on 1885. An empty text or a trailing comma
// makes an empty entry and is refused. On failure `out` holds the entries before the bad one, so
// it is to be used only after true.
bool parse_broker_list(const std::string& text, int default_port, std::vector<BrokerAddress>& out, std::string& why) {
  out.clear();
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string entry = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The default port stays unless the entry names one, since parse_int writes b.port only on
    // success.
    BrokerAddress b{"", default_port};
    std::string port;
    if (!entry.empty() && entry[0] == '[') {
      size_t close = entry.find(']');
      // A bracket closing at position 1 is "[]", an address with nothing in it.
      if (close == std::string::npos || close == 1) {
        why = "entry " + quoted(entry) + " has no closing ']' after its IPv6 address";
        return false;
      }
      b.host = entry.substr(1, close - 1);
      std::string rest = entry.substr(close + 1);
      if (!rest.empty() && rest[0] != ':') {
        why = "entry " + quoted(entry) + " holds something after ']' that is not ':port'";
        return false;
      }
      if (!rest.empty()) port = rest.substr(1);
      // A colon with nothing after it must not fall back to the default port. The "-" is no
      // number, so parse_int refuses the entry below.
      if (!rest.empty() && port.empty()) port = "-";
    } else {
      size_t colon = entry.find(':');
      // With two colons and no brackets, the last group could be part of the address or a port, so
      // the entry is refused rather than guessed at.
      if (colon != std::string::npos && entry.find(':', colon + 1) != std::string::npos) {
        why = "entry " + quoted(entry) + " looks like an IPv6 address: write it in brackets, e.g. [::1]:1883";
        return false;
      }
      // Without a colon the length is npos, and substr takes the whole entry as the host.
      b.host = entry.substr(0, colon);
      if (colon != std::string::npos) port = entry.substr(colon + 1);
      if (colon != std::string::npos && port.empty()) port = "-";
    }
    if (b.host.empty() || b.host.find_first_of(" \t/") != std::string::npos) {
      why = entry.empty() ? "an entry is empty" : "entry " + quoted(entry) + " has no usable host";
      return false;
    }
    if (!port.empty()) {
      std::string port_why;
      if (!parse_int(port, 1, 65535, b.port, port_why, "a port number (1..65535)")) {
        why = "entry " + quoted(entry) + ": the port " + port_why;
        return false;
      }
    }
    out.push_back(b);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// base_dir from RCUNIT_BASE_DIR, when it is set; false with the reason when it is unusable.
bool load_base_dir(std::string& error) {
  const char* b = std::getenv("RCUNIT_BASE_DIR");
  // An unset variable keeps the default directory; one that is set but empty is refused below.
  if (!b) return true;
  std::string dir = b;
  if (dir.empty() || dir[0] != '/') {
    error = "RCUNIT_BASE_DIR: base_dir: " + quoted(dir) + " is not an absolute directory path";
    return false;
  }
  // The directory is stored with a closing slash, because base_path only joins strings:
  // "/srv/unit" becomes "/srv/unit/".
  g_settings.base_dir = dir.back() == '/' ? dir : dir + "/";
  return true;
}

// The environment overrides the file, one RCUNIT_<KEY> per setting; `refused` gets each one that
// is refused, and false ends the reading unless it says to go on.
template <typename Refused>
void load_environment(Refused refused) {
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("RCUNIT_", 0) != 0) continue;
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // 7 is the length of "RCUNIT_": "RCUNIT_BROKER_PORT=1884" gives the key "broker_port" and the
    // value "1884".
    std::string key = lower(name.substr(7));
    // Neither name is in the table, so without this line apply would refuse them as unknown
    // settings. load_base_dir has already read the first.
    if (key == "base_dir" || name == kTestStopVariable) continue;
    std::string error;
    // A mistyped RCUNIT_ name counts as a refused setting too; `refused` is asked only after apply
    // has failed.
    if (!apply(name, key, eq == std::string::npos ? "" : entry.substr(eq + 1), error) && !refused(error)) return;
  }
}

bool settings_load(std::string& error, std::string& warning) {
  // Starting from defaults keeps nothing of an earlier load, so a key since removed from the file
  // goes back to its default.
  g_settings = Settings{};
  error.clear();
  warning.clear();
  if (!load_base_dir(error)) return false;
  if (!load_file(base_path("rcunit.conf"), error, warning)) return false;
  // Returning false stops at the first refusal. load_environment itself returns nothing, so the
  // text in `error` carries the result to the test below.
  load_environment([&error](const std::string& why) {
    error = why;
    return false;
  });
  if (!error.empty()) return false;
  std::string why;
  // Parsed after both layers, since the host list may come from the file and the default port from
  // the environment.
  if (!parse_broker_list(g_settings.broker_host, g_settings.broker_port, g_settings.brokers, why)) {
    error = "broker_host: " + why;
    return false;
  }
  const Settings& s = g_settings;
  // 0 switches a level off, so the two are compared only when both are on. Low 22 with critical 22
  // is refused; low 0 with critical 22 passes.
  if (s.battery_low_v > 0 && s.battery_critical_v > 0 && s.battery_critical_v >= s.battery_low_v) {
    char text[128];
    snprintf(text, sizeof text, "battery_critical_v: %g V is not below battery_low_v (%g V)", s.battery_critical_v,
             s.battery_low_v);
    error = text;
    return false;
  }
  return true;
}

// Loads only the named keys over fresh defaults and gathers the refusals in one text. False means
// an unusable base directory; refused settings still give true. It does not split broker_host into
// g_settings.brokers or compare the battery levels, as settings_load does.
bool settings_load_only(const std::vector<std::string>& keys, std::string& refused) {
  g_settings = Settings{};
  refused.clear();
  if (!load_base_dir(refused)) return false;
  only_keys = &keys;
  // Returning true makes load_environment go on after a refusal; several are joined with "; ".
  auto note = [&refused](const std::string& error) {
    if (!error.empty()) refused += (refused.empty() ? "" : "; ") + error;
    return true;
  };
  // A line or a file that cannot be read is noted, and the reading goes on with what is left.
  std::string error, warning;
  if (!load_file(base_path("rcunit.conf"), error, warning)) note(error);
  load_environment(note);
  // Must be cleared before returning: it points at the caller's vector, and a later settings_load
  // would otherwise pass over keys too.
  only_keys = nullptr;
  return true;
}

std::vector<std::string> settings_keys() {
  std::vector<std::string> keys;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& entry : setters()) keys.push_back(entry.first);
  return keys;
}

std::string base_path(const std::string& name) { return g_settings.base_dir + name; }
