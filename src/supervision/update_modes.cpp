#include "supervision/update_modes.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "settings/settings.h"
#include "supervision/rest_mode.h"
#include "update/runs.h"
#include "update/state.h"
#include "update/trial.h"

namespace {

// After the trial's end: a version that has neither proven itself nor failed by then is hung.
constexpr int64_t kAlarmMarginS = 10;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

void launch_current(char** argv) {
  std::string refused;
  if (!settings_load_only({"update_trial_s", "startup_pause_s", "mqtt_start_delay_s"}, refused)) return;
  std::string why = trial_judge_launch();
  if (!why.empty()) fprintf(stderr, "rcunit --launch: %s\n", why.c_str());
  std::string program = version_link("current") + "/rcunit";
  std::string target = real_path(program);
  if (target.empty() || target == real_path("/proc/self/exe")) return;  // the proven one runs on
  UpdateState s;
  // The start-up's pauses, the trial, which counts from after them, and a margin: the program
  // marks itself good or fails before that.
  const Settings& t = g_settings;
  if (update_state_read(s) && s.step == "trial")
    alarm(static_cast<unsigned>(t.startup_pause_s + t.mqtt_start_delay_s + t.update_trial_s + kAlarmMarginS));
  argv[0] = const_cast<char*>(program.c_str());
  execv(program.c_str(), argv);
  // The proven version runs on when the new one cannot even be executed, and says so.
  std::string failed = std::string("it cannot be executed: ") + strerror(errno);
  alarm(0);
  fprintf(stderr, "rcunit --launch: %s %s: this version runs\n", program.c_str(), failed.c_str());
  trial_roll_back(failed);
}

int stopped_only() {
  int rested = rest_only();
  std::string result = env("SERVICE_RESULT"), code = env("EXIT_CODE"), status = env("EXIT_STATUS");
  std::string rolled = trial_judge_end(result, code, status);
  if (!rolled.empty()) fprintf(stderr, "rcunit --stopped: rolled back: %s\n", rolled.c_str());
  if (!code.empty() && runs_record_end(result, code, status, time(nullptr)) != 0)
    fprintf(stderr, "rcunit --stopped: %s not written: %s\n", base_path("runs.json").c_str(), strerror(errno));
  return rested;
}
