/*
 * Puts each mode and value through speed_change() on the simulated board and reads back the
 * throttle pin; the first command to give a duty keeps it, later ones are dropped.
 */
#include "commands.h"

#include <cstdint>
#include <set>

#include "actuation/gpio_pwm_carship.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "command.h"

namespace bench {

std::vector<DriveCommand> drive_cycle(int& rest) {
  constexpr int kThrottlePin = 21;
  constexpr int kNothing = -1;  // a value past the ladder's top writes nothing
  sim::reset();
  middle_pwm();
  rest = sim::pin(kThrottlePin).pwm;
  std::set<int> taken{rest};
  std::vector<DriveCommand> cycle;
  for (int mode : {1, 2}) {
    for (int val = 0; val <= 255; ++val) {
      // Without this marker, a command that writes nothing would seem to repeat the previous duty.
      pwmWrite(kThrottlePin, kNothing);
      uint8_t record[4] = {1, static_cast<uint8_t>(mode), static_cast<uint8_t>(val), 0};
      speed_change(record);
      int duty = sim::pin(kThrottlePin).pwm;
      if (duty == kNothing || !taken.insert(duty).second) continue;
      cycle.push_back({mode, val, duty, support::drive_command(mode, val)});
    }
  }
  sim::reset();
  return cycle;
}

}  // namespace bench
