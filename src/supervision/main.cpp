#include <malloc.h>
#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "board/gpio.h"
#include "cloud/request.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/command_queue.h"
#include "messaging/mqtt.h"
#include "messaging/status.h"
#include "messaging/worker.h"
#include "identity/fileopen.h"
#include "sensors/INA226.h"
#include "sensors/battery.h"
#include "sensors/estop_input.h"
#include "sensors/warm.h"
#include "settings/settings.h"
#include "base/process.h"
#include "base/text.h"
#include "supervision/rest_mode.h"
#include "supervision/signals.h"
#include "supervision/thread_main.h"
#include "supervision/update_modes.h"
#include "supervision/update_wiring.h"
#include "update/trial.h"
#include "update/apply.h"

namespace {

const char kUsage[] =
    "usage: rcunit [--rest | --launch | --stopped | --help | --version]\n"
    "  (none)     run the unit: drive the outputs, take commands over MQTT, report\n"
    "  --rest     write the rest state of the model the ID names, then exit\n"
    "  --launch   the service's start: run the version <base>/current names (a new one on trial)\n"
    "  --stopped  the service's end of a run: rest, roll back a failed trial, record the end\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Files live in the base directory, RCUNIT_BASE_DIR (default /home/orangepi/car/master/).\n"
    "Settings come from rcunit.conf there (key = value lines) and from RCUNIT_<KEY> variables\n"
    "of the environment, which win; e.g. RCUNIT_BROKER_HOST=10.0.0.2. Any other argument is\n"
    "ignored.\n";

// The program's own arguments ("" for none); any other is ignored, with a line that names it.
std::string argument_mode(int argc, char** argv) {
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (mode.empty() && (arg == "--rest" || arg == "--launch" || arg == "--stopped" || arg == "--help" || arg == "--version"))
      mode = arg;
    else
      fprintf(stderr, "rcunit: argument '%s' ignored\n", printable_ascii(arg).c_str());
  }
  return mode;
}

// A start that ends before the log is open says where it looked, and how to look elsewhere.
void explain_base(const std::string& what) {
  fprintf(stderr, "rcunit: %s (the base directory is %s; set another with RCUNIT_BASE_DIR)\n", what.c_str(),
          g_settings.base_dir.c_str());
}

// The settings, the stop signals' thread and the log: 0, or the exit status.
int start_logging() {
  std::string error, warning;
  if (!settings_load(error, warning)) {
    fprintf(stderr, "rcunit: %s\n", error.c_str());
    return kSettingsExitStatus;
  }
  if (!warning.empty()) fprintf(stderr, "rcunit: %s\n", warning.c_str());
  // Before any other thread exists, so that every thread inherits the blocked stop signals.
  if (!stop_signals_start()) {
    fprintf(stderr, "rcunit: cannot start the signal thread\n");
    return -1;
  }
  if (logconf_create() != 0) {
    explain_base("cannot write " + base_path("zlog.conf"));
    return 1;
  }
  if (logprject_Init() != 0) {
    explain_base("cannot open the log that " + base_path("zlog.conf") + " names");
    my_zlog_fatal("日志初始化失败");
    return 2;
  }
  if (!warning.empty()) my_zlog_warn("%s", warning.c_str());
  return 0;
}

// The board, the power monitor's bus, the identity and the model, checked against the settings
// that depend on it before the start-up pause: 0, or the exit status.
int start_unit() {
  if (wiringPiSetup() == -1) {
    my_zlog_fatal("WiringPi setup failed!");
    return 3;
  }
  if (!INA226_begin(sda_pin, scl_pin)) {
    my_zlog_fatal("INA226 初始化失败！");
    return 4;
  }
  const ModelRow* model = nullptr;
  if (Device_File_Init(&model) != 0) {
    my_zlog_fatal("This is a fatal message");
    return 5;
  }
  // Before the start-up pause, so that the outputs stand at rest while it lasts.
  if (model) {
    actuation_start(*model);
    my_zlog_info("使用型号%s", model->code);
  }
  const Settings& s = g_settings;
  if (s.estop_pin >= 0 && actuation_owns_pin(s.estop_pin)) {
    my_zlog_fatal("estop_pin: pin %d is an output of this model", s.estop_pin);
    fprintf(stderr, "rcunit: estop_pin: pin %d is an output of this model\n", s.estop_pin);
    return kSettingsExitStatus;
  }
  Device_Topics_Init();
  return 0;
}

// The latch, the stop input, the battery, the configuration service and what it hands down:
// 0, or the exit status.
int start_safety_and_service() {
  if (actuation_restore_latch())
    my_zlog_warn("Emergency stop latched (%s) at start: the unit stays at rest until re-armed",
                 latch_cause_name(actuation_latched()));
  update_recover();
  update_start_of_run();
  const Settings& s = g_settings;
  estop_input_configure(s.estop_pin, s.estop_active_low, s.estop_debounce_ms);
  estop_input_setup();
  battery_configure(BatteryLevels{s.battery_low_v, s.battery_critical_v, s.battery_hysteresis_v,
                                  static_cast<int64_t>(s.battery_hold_s) * 1000});
  if (request_date() != 0) {
    my_zlog_fatal("This is a fatal message");
    return 6;
  }
  actuation_configure(shot_speed_value, enable_buzzer_value);
  const char* version = program_version();
  status_configure(version ? version : "");
  alarm_configure(warn_voltage_value, err_voltage_value);
  my_zlog_info("程序初始化成功");
  run_shell(s.browser_kill);
  if (!INA226_configure(sda_pin, scl_pin)) my_zlog_warn("INA226初始化失败");
  if (!INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f)) my_zlog_warn("INA226校准失败");
  mqtt_mark_start(std::chrono::steady_clock::now());
  if (ipaddr() != 0) {
    my_zlog_fatal("I获取失败");
    return -1;
  }
  return 0;
}

// The command thread and the worker, the four threads and the stop input's: 0, or -1.
int start_threads() {
  // Before the MQTT thread, which hands it the drive and pin commands.
  if (!command_thread_start() || !worker_start()) {
    my_zlog_fatal("开启线程失败");
    return -1;
  }
  if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect) != 0) {
    my_zlog_fatal("开启线程失败");
    return -1;
  }
  if (estop_input_configured()) {
    pthread_t watch;
    if (thread_create_sized(&watch, estop_watch, kWatcherStackBytes) != 0) {
      my_zlog_fatal("开启线程失败");
      return -1;
    }
    pthread_detach(watch);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argument_mode(argc, argv);
  if (mode == "--help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (mode == "--version") {
    printf("rcunit %s\n", RCUNIT_VERSION);
    return 0;
  }
  if (mode == "--rest") return rest_only();
  if (mode == "--stopped") return stopped_only();
  if (mode == "--launch") {
    char* args[] = {argv[0], nullptr};
    launch_current(args);  // returns when this version itself runs
  }
  // One heap for every thread: a small program whose threads each kept an arena of their own
  // held what a burst of commands had freed in each of them.
  mallopt(M_ARENA_MAX, 1);
  for (int (*step)() : {start_logging, start_unit, start_safety_and_service, start_threads}) {
    if (int status = step()) return status;
  }
  // Under systemd (Type=notify): ready once the threads run. Nothing without NOTIFY_SOCKET.
  sd_notify(0, "READY=1");
  trial_note_ready();
  thread_end();
  my_zlog_info("程序关闭成功");
  my_log_close();
  return 0;
}

