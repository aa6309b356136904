/*
 * Supplies what reaches the simulated board from outside: input levels from a text file, and the
 * power monitor on pins 0 and 1. sim_input_level answers from a map that reload_inputs refills,
 * looking at the file at most once every 2 ms. One mutex guards the map and the file's last seen
 * size and time.
 */
#include "board/sim_devices.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "board/sim.h"
#include "board/sim_ina226.h"
#include "settings/settings.h"

namespace sim {

namespace {

std::mutex inputs_lock;
std::map<int, int> input_levels;
std::chrono::steady_clock::time_point inputs_checked{};
struct timespec inputs_mtime {};
// No file has size -1, so a file that appears or comes back is always read.
off_t inputs_size = -1;

void reload_inputs() {
  std::string path = base_path("sim_inputs");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    input_levels.clear();
    inputs_size = -1;
    return;
  }
  if (st.st_size == inputs_size && st.st_mtim.tv_sec == inputs_mtime.tv_sec && st.st_mtim.tv_nsec == inputs_mtime.tv_nsec)
    return;
  inputs_size = st.st_size;
  inputs_mtime = st.st_mtim;
  input_levels.clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    int pin = -1, level = -1;
    // The line "6 = 1" holds pin 6 high; lines that do not fit are skipped, and the last one for a
    // pin counts.
    if (sscanf(line.c_str(), " %d = %d", &pin, &level) == 2 && pin >= 0 && pin < kPins && (level == 0 || level == 1))
      input_levels[pin] = level;
  }
}

}  // namespace

int sim_input_level(int pin) {
  std::lock_guard<std::mutex> g(inputs_lock);
  auto now = std::chrono::steady_clock::now();
  if (now - inputs_checked >= std::chrono::milliseconds(2)) {
    inputs_checked = now;
    reload_inputs();
  }
  auto it = input_levels.find(pin);
  // -1 means not forced, and digitalRead then takes the wire's level.
  return it == input_levels.end() ? -1 : it->second;
}

// The devices of the simulated unit join this list as they are modelled. Detaching first keeps
// each attached once however often wiringPiSetup runs.
void attach_board_devices() {
  Ina226& power_monitor = board_ina226();
  detach(&power_monitor);
  power_monitor.power_on(g_settings.sim_bus_voltage, g_settings.sim_current);
  power_monitor.watch_file(base_path("sim_ina226"));
  attach(&power_monitor, {0, 1});
}

}  // namespace sim
