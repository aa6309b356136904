// The simulated board's infrared path: the transmitter LED (pin 25) seen by the receiver (pin 6).
#pragma once

namespace sim {

// On: pin 6 reads what pin 25 carries, as it changes (a mark, pin 25 high, reads 1), so a code
// sent on one thread is received on another. Off by default and after reset().
void infrared_loopback(bool on);

}  // namespace sim
