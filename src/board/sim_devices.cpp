#include "board/sim_devices.h"

#include "board/sim.h"
#include "board/sim_ina226.h"
#include "settings/settings.h"

namespace sim {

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
