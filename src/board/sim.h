// The simulated board behind gpio.h: per-pin state, a journal of calls for tests, a VCD trace,
// and devices that attach to pins and answer on the wires as real parts do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int kPins = 40;

struct PinState {
  int mode = INPUT_MODE;
  int level = 0;         // last level written by digitalWrite
  int pwm = 0;           // last hardware duty
  int softpwm = 0;       // last software duty
  bool softpwm_created = false;
  int softpwm_range = 0;
  int clock = 0;         // hardware PWM clock divisor
  unsigned range = 0;    // hardware PWM range
  static constexpr int INPUT_MODE = 0;
};

// A part wired to some pins. Called with the board's lock held: it must not call gpio.h.
class Device {
 public:
  virtual ~Device() = default;
  // A watched wire's level changed (t_us: microseconds since wiringPiSetup).
  virtual void wire_changed(int pin, int level, uint64_t t_us) = 0;
  // What the device drives on the pin: -1 released, 0 pulled low, 1 driven high.
  virtual int drives(int pin) const = 0;
};

// Readers see the wires as last settled, without taking the board's lock: a device whose drive
// changes on its own, not in answer to a wire, calls this afterwards.
void settle_wires();

// Back to power-on: every pin an input at 0, the journal empty and off, no devices,
// pull-ups on the bus pins 0 and 1, no trace.
void reset();

// The call journal: one entry per GPIO call, as "pwmWrite(21,75)"; digitalRead as
// "digitalRead(6)=1". Off by default so that a long run does not grow it.
void journal_enable(bool on);
std::vector<std::string> journal();
void journal_clear();
// Entries of the journal naming one of these operations only.
std::vector<std::string> journal_of(const std::vector<std::string>& ops);

PinState pin(int pin);
// The level the wire carries: the pin's own drive when an output, else a device's, else the
// pull-up's high level, else the level last written.
int wire(int pin);

void set_pullup(int pin, bool on);
// The device watches and may drive these pins until detached. Not owned.
void attach(Device* device, const std::vector<int>& pins);
void detach(Device* device);

// Writes a Value Change Dump of every wire and duty to this file from now on ("" stops it).
// Returns false when the file cannot be opened.
bool trace_open(const std::string& path);
void trace_close();

// Microseconds since wiringPiSetup (or since reset).
uint64_t now_us();

// When a program polling a pin noticed its edges. From read_log_start on, every digitalRead of
// that pin that returns another level than the read before it is noted (the first 8192), without
// holding up the reader. Off after reset().
struct ReadNote {
  int level;
  uint64_t t_us;
};
void read_log_start(int pin);
// The notes so far, in order; take them once the readers are done.
std::vector<ReadNote> read_log();

}  // namespace sim
