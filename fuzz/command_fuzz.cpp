// The command handler as the broker delivers it: one payload, handled on the simulated board
// with one of the six models set up, chosen by the payload's length (so that a mutation of a
// value keeps its model, and a reboot or rename costs one child process, not six).
// Nothing it runs can reach the machine: the reboot command is the shell's own `true`, the
// shell finds no program on PATH (so the camera reload finds no browser window), and a rename
// moves only files of the private base directory.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "board/sim.h"
#include "identity/device_change.h"
#include "identity/judg.h"
#include "messaging/ack.h"
#include "actuation/driver_hold.h"
#include "messaging/freshness.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt.h"
#include "settings/settings.h"
#include "support.h"

namespace {

constexpr char kId[] = "AB0101CDEFGHIJ";
std::string g_base;

// The base directory as at start: the ID file, the logger configuration, nothing else.
void restore_base() {
  fuzz::empty_dir(g_base, {"zlog.conf", "log"});
  fuzz::write_file(g_base + "Deviceld.txt", std::string(kId) + "\n");
}

// Whatever a command did, a complete ID is in the ID file: the old one or a usable new one.
void check_id_file() {
  std::string line = fuzz::first_line(g_base + "Deviceld.txt");
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::string why;
  if (line != kId && !device_id_usable(line.c_str(), why)) fuzz::fail(("the ID file holds '" + line + "'").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string root = fuzz::make_temp_dir("command");
  g_base = root + "base/";
  std::string no_programs = root + "no-programs";
  if (mkdir(g_base.c_str(), 0700) != 0 || mkdir(no_programs.c_str(), 0700) != 0) fuzz::fail("cannot make the base directory");
  setenv("PATH", no_programs.c_str(), 1);
  unsetenv("DISPLAY");
  fuzz::load_settings(g_base, {{"REBOOT_COMMAND", "true"},
                               {"BROWSER", no_programs + "/browser"},
                               {"DISPLAY", ":rcunit-fuzz-none"},
                               {"XAUTHORITY", root + "no-xauthority"}});
  fuzz::start_quiet_log(g_base);
  topics_name(kId);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT_MAX) return 0;
  int models = 0;
  while (model_row_at(models + 1)) ++models;
  const ModelRow* row = model_row_at(static_cast<int>(size % models) + 1);
  restore_base();
  sim::reset();
  actuation_reset();
  mqtt_reset();
  freshness_reset();  // one record per sender name: fuzzed names would grow it without end
  driver_hold_reset();
  actuation_start(*row);
  // As on_message hands it over once the command is old enough and not retained. Without a
  // command thread and a worker, drive and pin commands, reboots and renames run right here.
  handle_command(reinterpret_cast<const char*>(data), static_cast<int>(size));
  check_id_file();
  return 0;
}
