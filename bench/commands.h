// The drive commands the benchmark sends to car 0101.
#pragma once

#include <string>
#include <vector>

namespace bench {

// A forward (mode 1) or reverse (mode 2) command and the throttle duty it writes to pin 21.
struct DriveCommand {
  int mode;
  int val;
  int duty;
  std::string payload;
};

// One command per throttle duty the car's ladders can write, rest excepted. Sent in turn, each
// command changes pwm21 to a value that no other command of the cycle writes, so every change of
// the pin names its command even when it comes late. Read from the ladders themselves on the
// simulated board of this process (reset afterwards); `rest` is the duty at rest.
std::vector<DriveCommand> drive_cycle(int& rest);

}  // namespace bench
