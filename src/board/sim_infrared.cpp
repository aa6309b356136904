#include "board/sim_infrared.h"

#include "board/sim.h"

namespace sim {
namespace {

constexpr int kTransmitter = 25;
constexpr int kReceiver = 6;

// Called under the board's lock; start() only while detached.
class InfraredLoopback : public Device {
 public:
  void start(int level) { level_ = level; }
  void wire_changed(int pin, int level, uint64_t) override {
    if (pin == kTransmitter) level_ = level;
  }
  int drives(int pin) const override { return pin == kReceiver ? level_ : -1; }

 private:
  int level_ = 0;
};

// Never destroyed: the board may still call it at exit.
InfraredLoopback& loopback() {
  static InfraredLoopback* device = new InfraredLoopback();
  return *device;
}

}  // namespace

void infrared_loopback(bool on) {
  detach(&loopback());
  if (!on) return;
  loopback().start(wire(kTransmitter));
  attach(&loopback(), {kTransmitter, kReceiver});
}

}  // namespace sim
