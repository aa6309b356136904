// The parts soldered to the simulated board, attached when wiringPiSetup runs.
#pragma once

namespace sim {

// Attaches the board's devices (each once per process), with their settings.
void attach_board_devices();

// The unit's switch inputs as a test sets them, through the file base_path("sim_inputs"):
//     17 = 0    # pin 17 held low (a stop button pressed, for an active-low input)
// Pins the file leaves out are not driven. The file is looked at at most every 2 ms and
// re-read when it changed. -1 when the pin is not driven; 0 or 1 the level.
int sim_input_level(int pin);

}  // namespace sim
