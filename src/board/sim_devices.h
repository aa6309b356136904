// The parts soldered to the simulated board, attached when wiringPiSetup runs.
#pragma once

namespace sim {

// Attaches the board's devices (each once per process), with their settings.
void attach_board_devices();

}  // namespace sim
