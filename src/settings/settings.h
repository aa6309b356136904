// The program's settings: defaults, then the settings file rcunit.conf in the base directory
// ("key = value" lines, "#" comments), then RCUNIT_<KEY> environment variables. Read and
// validated once at start; afterwards read-only.
#pragma once

#include <string>
#include <vector>

// One broker of broker_host's list.
struct BrokerAddress {
  std::string host;  // a name or an address (IPv6 without its brackets)
  int port;
};

struct Settings {
  std::string base_dir = "/home/orangepi/car/master/";  // always ends in "/"
  std::string broker_host = "127.0.0.1";  // one broker or a list: host[:port],[v6addr]:port,...
  std::vector<BrokerAddress> brokers;     // broker_host read as a list, at broker_port by default
  int broker_port = 1883;
  std::string broker_user;
  std::string broker_password;  // secret: never logged or printed
  std::string broker_cafile;
  std::string config_url = "http://127.0.0.1:8080";
  std::string camera_url = "https://127.0.0.1:8443/";
#ifdef RCUNIT_SIM_BOARD
  // The simulated board's build opens and kills no browser of the machine unless told to.
  std::string browser = "true";
  std::string browser_kill = "true";
#else
  std::string browser = "chromium-browser";
  std::string browser_kill = "pkill  chromium";  // run once at start, before the camera page
#endif
  std::string desktop_user = "orangepi";
  std::string display = ":0";
  std::string xauthority = "/home/orangepi/.Xauthority";
  std::string thermal_file = "/sys/class/thermal/thermal_zone0/temp";
  int startup_pause_s = 20;
  int mqtt_start_delay_s = 5;  // before the first connection to the broker
  int command_quiet_s = 4;     // commands within this many seconds of the start are dropped
  int command_max_bytes = 65536;  // larger command payloads are dropped unread
  int broker_keepalive_s = 60;
  std::string status_topic = "status/<ID>";     // retained availability; empty: off
  std::string ack_topic_prefix = "reply/<ID>/";  // replies only under it; empty: off
  // The control requests (estop, rearm, release) arrive on its sub-topics; empty: none.
  std::string control_topic = "app2dev/<ID>/control";
  int command_ttl_ms = 1000;   // time to live of a stamped command without its own
  int command_resync_s = 5;    // no longer used: accepted so that older files still load
  int clock_tolerance_ms = 250;  // how far a stamp may be from the unit's clock either way
  int report_first_s = 15;     // before the first report
  int report_period_s = 3;     // between reports
  int driver_hold_ms = 2000;   // a driver's hold ends this long after its last command
  bool driver_required = false;  // refuse drive and pin commands that name no driver
  int estop_pin = -1;          // the emergency-stop input; -1: none
  bool estop_active_low = true;
  int estop_debounce_ms = 10;
  double battery_low_v = 0;       // 0: off
  double battery_critical_v = 0;  // 0: off
  int battery_hold_s = 10;
  double battery_low_limit = 0.5;
  double battery_hysteresis_v = 0.3;
  int sim_stall_watchdog_s = 0;   // simulated board only: the command watchdog stops after this
  int http_connect_timeout_s = 10;
  int http_timeout_s = 30;
  int download_max_mb = 256;  // a larger download is aborted
  std::string reboot_command = "sudo reboot";
  // Updates over the air: the fleet's Ed25519 public key (PEM; empty: no updates), whether a
  // package may come over plain HTTP, how long a new version has to prove itself.
  std::string update_public_key;
  bool update_allow_http = false;
  std::string update_cafile;  // the package server's CA file; empty: the system's CAs
  int update_trial_s = 90;
  // This many abnormal ends within the window put the unit in safe mode.
  int safe_mode_starts = 3;
  int safe_mode_window_s = 120;
  int log_max_mb = 200;  // the log file and its kept files together, MiB
  int log_boost_max_s = 600;  // the longest a request may set the log's threshold for
  std::string sim_trace;
  double sim_bus_voltage = 12.0;
  double sim_current = 0.5;
};

extern Settings g_settings;

// Crash tests only: the environment variable naming the point at which the program stops itself
// (see test_stop_point). It is not a setting.
constexpr char kTestStopVariable[] = "RCUNIT_TEST_STOP_AT";

// Exit status of a program whose settings are refused.
constexpr int kSettingsExitStatus = 7;

// Loads the defaults, the file and the environment into g_settings. On a refused key or value
// returns false with one line in `error` naming the key and what is wrong. A settings file that
// others may read adds a line to `warning`.
bool settings_load(std::string& error, std::string& warning);
// Only these keys (and base_dir from the environment), for the rest-only mode, which must rest
// whatever else the settings hold: every other key is passed over unread. false only when
// RCUNIT_BASE_DIR is unusable; `refused` names what of these keys was refused (their defaults
// stand).

bool settings_load_only(const std::vector<std::string>& keys, std::string& refused);

// broker_host's list: "host[:port]" entries separated by commas, an IPv6 address in brackets
// ("[::1]:1883"); an entry without a port takes `default_port`. false with `why` naming the bad
// entry.
bool parse_broker_list(const std::string& text, int default_port, std::vector<BrokerAddress>& out, std::string& why);

// Every key the settings file accepts (base_dir is not one of them), in alphabetical order.
std::vector<std::string> settings_keys();

// A file of the system's own under the base directory.
std::string base_path(const std::string& name);
