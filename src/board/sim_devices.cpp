#include "board/sim_devices.h"

namespace sim {

// The devices of the simulated unit join this list as they are modelled.
void attach_board_devices() {}

}  // namespace sim
