// The simulated board: the GPIO library interface kept as per-pin state, with a journal for
// tests, attached devices that drive wires, and an optional VCD trace of every change.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/handles.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "board/sim_devices.h"
#include "settings/settings.h"

namespace sim {
namespace {

constexpr size_t kReadLogSize = 8192;

// The pointer is not owned: settle and device_drive call through it, so a device has to be
// detached before it is destroyed.
struct Attached {
  Device* device;
  std::vector<int> pins;
};

// Everything the simulation knows, guarded by `lock`. The atomics are the exception: digitalRead
// uses them without the lock, while changes to the wires are still made by lock holders.
struct Board {
  std::mutex lock;
  PinState pins[kPins];
  bool pullup[kPins] = {};
  // The settled level of each wire, as last written to the trace and told to devices; atomic so
  // that digitalRead can take it without the lock.
  std::atomic<int> traced_wire[kPins];
  std::atomic<int> read_level[kPins];  // what digitalRead last returned for each pin
  // Readers note into this without the lock (see read_log_start).
  std::atomic<int> read_log_pin{-1};
  std::atomic<size_t> read_log_count{0};
  // A reader claims a slot through read_log_count before filling it, so the count alone does not
  // tell that a slot is complete.
  struct ReadSlot {
    std::atomic<int> level{0};
    std::atomic<std::chrono::steady_clock::rep> at{0};
  } read_log[kReadLogSize];
  // The duties last written to the trace; trace_duties writes only what differs from them.
  int traced_pwm[kPins];
  int traced_softpwm[kPins];
  std::vector<Attached> devices;
  std::atomic<bool> journal_on{false};
  std::vector<std::string> journal;
  FileHandle trace;
  // UINT64_MAX stands for no time written yet, so the first change always gets its time stamp.
  uint64_t trace_last_t = UINT64_MAX;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

void power_on(Board& b);

Board& board() {
  // Never destroyed: threads may still call in at exit.
  static Board* b = [] {
    auto* fresh = new Board();
    // No lock is needed here: the initialisation of a local static runs once, and no other thread
    // has the pointer before it ends.
    power_on(*fresh);
    return fresh;
  }();
  return *b;
}

// Guards each per-pin array. Calls with a pin outside 0 to 39 change no pin state, but are still
// journaled when the journal is on.
bool valid(int pin) { return pin >= 0 && pin < kPins; }

uint64_t elapsed_us(const Board& b) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - b.t0)
                                   .count());
}

// The combined drive of the attached devices on one pin, or -1 when all of them release it. With
// one device driving 1 and another 0, the result is 0.
int device_drive(const Board& b, int pin) {
  int drive = -1;
  for (const Attached& a : b.devices) {
    if (std::find(a.pins.begin(), a.pins.end(), pin) == a.pins.end()) continue;
    int d = a.device->drives(pin);
    if (d == 0) return 0;  // a pull to low wins, as on an open-drain line
    if (d == 1) drive = 1;
  }
  return drive;
}

int wire_of(const Board& b, int pin) {
  const PinState& p = b.pins[pin];
  // A pin in any mode but INPUT carries its own level, even against a device that pulls low.
  // PWM_OUTPUT counts too: the wire then shows the last digitalWrite level, not the duty.
  if (p.mode != INPUT) return p.level;
  int d = device_drive(b, pin);
  if (d >= 0) return d;
  if (b.pullup[pin]) return 1;
  // With nothing driving it, an input keeps the level last written to it, 0 after power-on.
  return p.level;
}

// Writes a time stamp only when the time moved on, so that changes of the same microsecond share
// one. The caller has checked that a trace is open.
void trace_time(Board& b, uint64_t t) {
  if (t != b.trace_last_t) {
    fprintf(b.trace.get(), "#%llu\n", static_cast<unsigned long long>(t));
    b.trace_last_t = t;
  }
}

// Brings the trace and the devices up to date with the wires; a device may answer a change by
// driving another wire, so repeat until nothing moves.
void settle(Board& b) {
  // One time serves all the rounds, so a change and the devices' answers to it appear at the same
  // moment.
  uint64_t t = elapsed_us(b);
  // The limit ends the exchange when two devices keep answering each other, which would otherwise
  // loop forever with the lock held.
  for (int round = 0; round < 8; ++round) {
    bool changed = false;
    for (int pin = 0; pin < kPins; ++pin) {
      // Worked out anew for each pin, so an answer on a higher pin is seen in the same round and
      // one on a lower pin in the next. A device that answers pin 0 by pulling pin 1 low needs no
      // second round for it.
      int w = wire_of(b, pin);
      if (w == b.traced_wire[pin]) continue;
      // Stored before the devices are told, so that each change is reported to them once.
      b.traced_wire[pin] = w;
      changed = true;
      if (b.trace) {
        trace_time(b, t);
        fprintf(b.trace.get(), "%dg%d\n", w, pin);
      }
      for (const Attached& a : b.devices) {
        if (std::find(a.pins.begin(), a.pins.end(), pin) != a.pins.end())
          a.device->wire_changed(pin, w, t);
      }
    }
    if (!changed) break;
  }
}

// The binary digits a VCD vector value needs, without leading zeros: 75 gives 1001011. A negative
// value comes out as its 32-bit two's complement pattern.
std::string bits(int v) {
  if (v == 0) return "0";
  std::string s;
  for (unsigned u = static_cast<unsigned>(v); u; u >>= 1) s.insert(s.begin(), (u & 1) ? '1' : '0');
  return s;
}

void trace_duties(Board& b) {
  // The traced duties may fall behind while no trace is open; trace_open sets them afresh.
  if (!b.trace) return;
  uint64_t t = elapsed_us(b);
  for (int pin = 0; pin < kPins; ++pin) {
    if (b.pins[pin].pwm != b.traced_pwm[pin]) {
      b.traced_pwm[pin] = b.pins[pin].pwm;
      trace_time(b, t);
      fprintf(b.trace.get(), "b%s p%d\n", bits(b.pins[pin].pwm).c_str(), pin);
    }
    if (b.pins[pin].softpwm != b.traced_softpwm[pin]) {
      b.traced_softpwm[pin] = b.pins[pin].softpwm;
      trace_time(b, t);
      fprintf(b.trace.get(), "b%s s%d\n", bits(b.pins[pin].softpwm).c_str(), pin);
    }
  }
}

// Journal entry "op(a,b,...)".
void record(Board& b, const char* op, std::initializer_list<long> args) {
  if (!b.journal_on) return;
  std::string text = std::string(op) + "(";
  bool first = true;
  for (long a : args) {
    if (!first) text += ",";
    text += std::to_string(a);
    first = false;
  }
  // digitalRead builds its entry itself, since it also carries the result.
  b.journal.push_back(text + ")");
}

// Applies one call: journal, state change, then wires, devices, trace and flush.
template <typename F>
void apply(Board& b, F&& change) {
  // The caller holds the board's lock, which is not recursive, so `change` must not call a
  // function that takes it.
  change();
  settle(b);
  trace_duties(b);
  // Flushed after each call, so that someone following the file sees the change at once.
  if (b.trace) fflush(b.trace.get());
}

}  // namespace

namespace {

void power_on(Board& b) {
  for (int i = 0; i < kPins; ++i) {
    b.pins[i] = PinState{};
    b.pullup[i] = false;
    b.traced_wire[i] = 0;
    b.traced_pwm[i] = 0;
    b.traced_softpwm[i] = 0;
  }
  // The board's own pull-ups on the bus lines.
  b.pullup[0] = b.pullup[1] = true;
  // These match the pull-ups just set; left at 0, the next settle would report a rise on both
  // lines that never happened.
  b.traced_wire[0] = b.traced_wire[1] = 1;
  // Starting from the settled levels keeps the first read of an idle pin from looking like an
  // edge.
  for (int i = 0; i < kPins; ++i) b.read_level[i] = b.traced_wire[i].load();
  b.read_log_pin = -1;
  b.read_log_count = 0;
  // The devices are only forgotten, not destroyed or told.
  b.devices.clear();
  b.journal_on = false;
  b.journal.clear();
  b.trace.reset();
  b.trace_last_t = UINT64_MAX;
  b.t0 = std::chrono::steady_clock::now();
}

}  // namespace

void reset() {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  power_on(b);
}

void journal_enable(bool on) {
  std::lock_guard<std::mutex> g(board().lock);
  board().journal_on = on;
}

std::vector<std::string> journal() {
  std::lock_guard<std::mutex> g(board().lock);
  return board().journal;
}

void journal_clear() {
  std::lock_guard<std::mutex> g(board().lock);
  board().journal.clear();
}

std::vector<std::string> journal_of(const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  // journal() returns a copy made under the lock, so the filtering holds up no other thread.
  for (const std::string& e : journal()) {
    // The name ends at the first parenthesis: "digitalRead(6)=1" gives digitalRead.
    std::string op = e.substr(0, e.find('('));
    if (std::find(ops.begin(), ops.end(), op) != ops.end()) out.push_back(e);
  }
  return out;
}

PinState pin(int p) {
  std::lock_guard<std::mutex> g(board().lock);
  return valid(p) ? board().pins[p] : PinState{};
}

int wire(int p) {
  std::lock_guard<std::mutex> g(board().lock);
  // Computed from the present drives, so it can be ahead of the settled level that digitalRead
  // takes without the lock.
  return valid(p) ? wire_of(board(), p) : 0;
}

void set_pullup(int p, bool on) {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  if (valid(p)) apply(b, [&] { b.pullup[p] = on; });
}

void attach(Device* device, const std::vector<int>& pins) {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  // The device hears of changes from here on, not of levels that already stand: the bus lines
  // resting at 1 are not announced to it.
  apply(b, [&] { b.devices.push_back({device, pins}); });
}

void detach(Device* device) {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  // The device is gone before the wires settle, so a line it pulled low rises again without a call
  // to it; other devices on that line are told.
  apply(b, [&] {
    b.devices.erase(std::remove_if(b.devices.begin(), b.devices.end(),
                                   [&](const Attached& a) { return a.device == device; }),
                    b.devices.end());
  });
}

void settle_wires() {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  apply(b, [] {});
}

bool trace_open(const std::string& path) {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  // The old trace ends first, so a failed open leaves tracing off.
  b.trace.reset();
  if (path.empty()) return true;
  b.trace.reset(fopen(path.c_str(), "w"));
  if (!b.trace) return false;
  FILE* f = b.trace.get();
  // The new file needs its own first time stamp, even at the moment the old one ended.
  b.trace_last_t = UINT64_MAX;
  time_t now = time(nullptr);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", localtime(&now));
  fprintf(f, "$date %s $end\n$version rcunit simulated board $end\n$timescale 1us $end\n", date);
  // Trace times count from t0. Naming t0 on CLOCK_MONOTONIC (steady_clock's clock on Linux) lets
  // any reader turn them into its own clock, e.g. to time a pin change against a message.
  long long zero_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b.t0.time_since_epoch()).count();
  // A reader adds the two: with monotonic_ns 2000000000, a change at #1500 happened at 2001500000
  // ns.
  fprintf(f, "$comment monotonic_ns %lld $end\n", zero_ns);
  fprintf(f, "$scope module board $end\n");
  for (int p = 0; p < kPins; ++p) fprintf(f, "$var wire 1 g%d gpio%d $end\n", p, p);
  for (int p = 0; p < kPins; ++p) fprintf(f, "$var integer 32 p%d pwm%d $end\n", p, p);
  for (int p = 0; p < kPins; ++p) fprintf(f, "$var integer 32 s%d softpwm%d $end\n", p, p);
  fprintf(f, "$upscope $end\n$enddefinitions $end\n");
  trace_time(b, elapsed_us(b));
  fprintf(f, "$dumpvars\n");
  for (int p = 0; p < kPins; ++p) {
    // The dumped values become the baseline, and afterwards only differences from them are
    // written.
    b.traced_wire[p] = wire_of(b, p);
    fprintf(f, "%dg%d\n", b.traced_wire[p].load(), p);
  }
  for (int p = 0; p < kPins; ++p) {
    b.traced_pwm[p] = b.pins[p].pwm;
    fprintf(f, "b%s p%d\n", bits(b.pins[p].pwm).c_str(), p);
  }
  for (int p = 0; p < kPins; ++p) {
    b.traced_softpwm[p] = b.pins[p].softpwm;
    fprintf(f, "b%s s%d\n", bits(b.pins[p].softpwm).c_str(), p);
  }
  fprintf(f, "$end\n");
  fflush(f);
  return true;
}

void trace_close() { trace_open(""); }

void read_log_start(int pin) {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  // Noting is switched off before the count is cleared and on again last, because readers do not
  // take the lock.
  b.read_log_pin = -1;
  b.read_log_count = 0;
  // The present level is the baseline, so the first note is a change seen after this call.
  if (valid(pin)) b.read_level[pin] = wire_of(b, pin);
  b.read_log_pin = pin;
}

std::vector<ReadNote> read_log() {
  Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  std::vector<ReadNote> notes;
  // The counter runs on past the array: after 9000 edges it says 9000, but only 8192 slots were
  // filled.
  size_t n = std::min(b.read_log_count.load(), kReadLogSize);
  using clock = std::chrono::steady_clock;
  for (size_t i = 0; i < n; ++i) {
    // Acquire pairs with the release store in digitalRead: once the time is seen, the level stored
    // before it is seen too.
    clock::time_point at{clock::duration(b.read_log[i].at.load(std::memory_order_acquire))};
    auto t = std::chrono::duration_cast<std::chrono::microseconds>(at - b.t0).count();
    notes.push_back({b.read_log[i].level.load(std::memory_order_relaxed), static_cast<uint64_t>(t)});
  }
  return notes;
}

uint64_t now_us() {
  std::lock_guard<std::mutex> g(board().lock);
  return elapsed_us(board());
}

}  // namespace sim

using sim::board;

extern "C" int wiringPiSetup(void) {
  sim::Board& b = board();
  {
    // The lock is held for this block only, as trace_open and attach_board_devices take it
    // themselves and would deadlock.
    std::lock_guard<std::mutex> g(b.lock);
    // Set before the trace opens, because the trace header names t0 as the zero of its times.
    b.t0 = std::chrono::steady_clock::now();
    sim::record(b, "wiringPiSetup", {});
  }
  // Opened before the devices are attached, so that what attaching does to the wires is traced.
  if (!g_settings.sim_trace.empty() && !sim::trace_open(g_settings.sim_trace)) {
    fprintf(stderr, "sim_trace: cannot open %s\n", g_settings.sim_trace.c_str());
    return -1;
  }
  sim::attach_board_devices();
  return 0;
}

extern "C" void pinMode(int pin, int mode) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  sim::record(b, "pinMode", {pin, mode});
  // Switching modes can move the wire: pin 0 with level 0 carries 0 as OUTPUT, and back as INPUT
  // it rises to 1 by its pull-up unless a device holds it low.
  if (sim::valid(pin)) sim::apply(b, [&] { b.pins[pin].mode = mode; });
}

extern "C" void digitalWrite(int pin, int value) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  sim::record(b, "digitalWrite", {pin, value});
  // Any nonzero value counts as 1. On an input the level is kept and reaches the wire once the pin
  // is an output.
  if (sim::valid(pin)) sim::apply(b, [&] { b.pins[pin].level = value ? 1 : 0; });
}

extern "C" int digitalRead(int pin) {
  sim::Board& b = board();
  bool valid = sim::valid(pin);
  // A switch input a test drives (not the bus pins, whose devices answer on the wires).
  if (valid && pin > 1) {
    // Asked before the board's lock is taken, since it may read a file and has a lock of its own.
    int forced = sim::sim_input_level(pin);
    if (forced >= 0) {
      std::lock_guard<std::mutex> g(b.lock);
      // A forced level applies to inputs only, and such a read is neither journaled nor noted in
      // the read log.
      if (b.pins[pin].mode == INPUT) return forced;
    }
  }
  int level;
  if (!b.journal_on) {
    // Read as a pin register is, without the lock, so that a thread polling a pin in a tight
    // loop does not hold off the threads that drive the wires.
    level = valid ? b.traced_wire[pin].load() : 0;
  } else {
    // The journal is shared, so here the lock is needed, and the wire is worked out afresh.
    std::lock_guard<std::mutex> g(b.lock);
    level = valid ? sim::wire_of(b, pin) : 0;
    b.journal.push_back("digitalRead(" + std::to_string(pin) + ")=" + std::to_string(level));
  }
  // The exchange lets just one of several readers see a given edge. From a baseline of 1, the
  // reads 1, 0, 0, 1 leave two notes, 0 and 1.
  if (valid && b.read_level[pin].exchange(level) != level && b.read_log_pin == pin) {
    // Each reader gets a slot of its own; past the end of the array the edge is counted but not
    // kept.
    size_t i = b.read_log_count.fetch_add(1);
    if (i < sim::kReadLogSize) {
      b.read_log[i].level.store(level, std::memory_order_relaxed);
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      b.read_log[i].at.store(now, std::memory_order_release);
    }
  }
  return level;
}

extern "C" void pwmWrite(int pin, int value) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  sim::record(b, "pwmWrite", {pin, value});
  // The duty is stored as given, without a clamp to the range, and it does not alter the level of
  // the wire.
  if (sim::valid(pin)) sim::apply(b, [&] { b.pins[pin].pwm = value; });
}

extern "C" void pwmSetClock(int pin, int divisor) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  sim::record(b, "pwmSetClock", {pin, divisor});
  // No settling is needed, as neither wires nor trace depend on the clock.
  if (sim::valid(pin)) b.pins[pin].clock = divisor;
}

extern "C" void pwmSetRange(int pin, unsigned int range) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  // The cast is explicit because unsigned to long in a braced list is a narrowing conversion where
  // long has 32 bits.
  sim::record(b, "pwmSetRange", {pin, static_cast<long>(range)});
  if (sim::valid(pin)) b.pins[pin].range = range;
}

extern "C" int softPwmCreate(int pin, int initialValue, int pwmRange) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  sim::record(b, "softPwmCreate", {pin, initialValue, pwmRange});
  if (!sim::valid(pin)) return -1;
  sim::apply(b, [&] {
    sim::PinState& p = b.pins[pin];
    p.softpwm_created = true;
    p.softpwm_range = pwmRange;
    p.mode = OUTPUT;
    // std::clamp needs its upper bound not below the lower, so a negative range counts as 0. An
    // initial 150 with range 100 becomes 100.
    p.softpwm = std::clamp(initialValue, 0, std::max(pwmRange, 0));
  });
  return 0;
}

extern "C" void softPwmWrite(int pin, int value) {
  sim::Board& b = board();
  std::lock_guard<std::mutex> g(b.lock);
  sim::record(b, "softPwmWrite", {pin, value});
  // A write to a channel that was never created is journaled but changes nothing.
  if (!sim::valid(pin) || !b.pins[pin].softpwm_created) return;
  // Like the board library, a duty outside the channel's range is held at its ends.
  sim::apply(b, [&] { b.pins[pin].softpwm = std::clamp(value, 0, std::max(b.pins[pin].softpwm_range, 0)); });
}

extern "C" void delayMicroseconds(unsigned int howLong) {
  {
    // The lock is released before the wait, so that other threads can use the board meanwhile.
    sim::Board& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    sim::record(b, "delayMicroseconds", {static_cast<long>(howLong)});
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(howLong);
  if (howLong < 100) {
    // Short waits spin: a sleep's wake-up latency would be longer than the wait itself.
    while (std::chrono::steady_clock::now() < until) {
    }
  } else {
    std::this_thread::sleep_until(until);
  }
}
