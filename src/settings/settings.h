// The program's settings: defaults, then the settings file rcunit.conf in the base directory
// ("key = value" lines, "#" comments), then RCUNIT_<KEY> environment variables. Read and
// validated once at start; afterwards read-only.
#pragma once

#include <string>
#include <vector>

struct Settings {
  std::string base_dir = "/home/orangepi/car/master/";  // always ends in "/"
  std::string broker_host = "127.0.0.1";
  int broker_port = 1883;
  std::string broker_user;
  std::string broker_password;  // secret: never logged or printed
  std::string broker_cafile;
  std::string config_url = "http://127.0.0.1:8080";
  std::string camera_url = "https://127.0.0.1:8443/";
  std::string browser = "chromium-browser";
  std::string desktop_user = "orangepi";
  std::string display = ":0";
  std::string xauthority = "/home/orangepi/.Xauthority";
  std::string thermal_file = "/sys/class/thermal/thermal_zone0/temp";
  int startup_pause_s = 20;
  int mqtt_start_delay_s = 5;  // before the first connection to the broker
  int command_quiet_s = 4;     // commands within this many seconds of the start are dropped
  int http_connect_timeout_s = 10;
  int http_timeout_s = 30;
  std::string reboot_command = "sudo reboot";
  int log_max_mb = 200;  // the log file and its kept files together, MiB
  std::string sim_trace;
  double sim_bus_voltage = 12.0;
  double sim_current = 0.5;
};

extern Settings g_settings;

// Exit status of a program whose settings are refused.
constexpr int kSettingsExitStatus = 7;

// Loads the defaults, the file and the environment into g_settings. On a refused key or value
// returns false with one line in `error` naming the key and what is wrong. A settings file that
// others may read adds a line to `warning`.
bool settings_load(std::string& error, std::string& warning);

// Every key the settings file accepts (base_dir is not one of them), in alphabetical order.
std::vector<std::string> settings_keys();

// A file of the system's own under the base directory.
std::string base_path(const std::string& name);
