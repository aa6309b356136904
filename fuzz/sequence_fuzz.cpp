// Sequences of what reaches motion: drive and pin commands and the control requests as the
// broker delivers them, the stop input, battery levels, the watchdog, the clocks and the broker's
// acknowledgements, on the simulated board with one of the six models set up. The unit's clocks
// are injected and no command thread runs, so each command is applied (or not) within its own
// step and a run is the same every time. (Driver holds count on the machine's monotonic clock,
// which the harness cannot move: within one input a hold never lapses.) After every step the board's journal must show:
//   - while motion is latched or halted (before or after the step), no write but the model's
//     own rest (its exit, as the watchdog writes it when idle);
//   - a drive or pin command older than its time to live plus clock_tolerance_ms on the unit's
//     clock when it is handled: no write at all.
//
// An input: a model byte (its position in the model table), a settings byte (bits 0-1
// command_ttl_ms 1000, 100, 5000, 1; bits 2-3 clock_tolerance_ms 250, 0, 1000, 5000; bit 4
// driver_required), then steps of kStepBytes bytes, a kind and its
// parameters p0..p8 (a step cut short reads zeros):
//   kind % 16   parameters
//    0 drive    mode, type, val, stamp (p3..p8)
//    1 pin      pin, level, -, stamp
//    2 estop    form (bit 0 a reason, bit 1 not JSON), -, -, stamp
//    3 rearm    which (% 4: the latch in force, a later one, an earlier one, none), by, -, stamp
//    4 release  -, -, -, stamp
//    5 time     form (bit 0 no t0), t0 offset (2 bytes, signed), stamp
//    6 input    level (bit 0 active)
//    7 battery  level (% 3: ok, low, critical), recovered (bit 0), limit (/255)
//    8 pause    ms (2 bytes): every clock runs on without a tick (a stall)
//    9 suspend  ms (2 bytes): the wall and boot-time clocks run on, the monotonic one does not
//   10 step     ms (2 bytes, signed), scale (bit 0: x100): the wall clock steps
//   11 broker   what (% 4: a new connection, the acknowledgement of the stall's barrier, of
//               the one before it, the link lost or back: no barrier can be sent while lost)
//   12 halt     'H' halts; anything else is a tick
//   13 disk     bit 0: the latch file cannot be written from now on; else it can again
//   14 save     the telemetry loop's second: motion_save_latch
//   15 tick     every clock 100 ms on, then the watchdog: stall_tick and motion_tick
// A stamp: flags (bit 0 ts, 1 ttl, 2 seq, 3-4 driver: none, console-1, console-2, an empty name;
// 5-6 epoch: none, the present one, the one the last handshake answered, one never given; 7 the
// socket holds more), age (2 bytes, signed: ts is the unit's clock less the age), ttl (x40 ms;
// 250 and up: a day), seq.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/latch_file.h"
#include "actuation/motion.h"
#include "board/sim.h"
#include "messaging/ack.h"
#include "messaging/control.h"
#include "messaging/dispatch.h"
#include "messaging/freshness.h"
#include "messaging/stall.h"
#include "messaging/unit_clock.h"
#include "settings/settings.h"
#include "support.h"

namespace {

constexpr size_t kHeaderBytes = 2;
constexpr size_t kStepBytes = 10;
constexpr int kModels = 6;

// A wall clock that NTP has set, and boot-time and monotonic clocks of a unit up for a while.
constexpr int64_t kWallStart = 1766620800000;
constexpr int64_t kBootStart = 5000000;
constexpr int64_t kMonoStart = 4000000;
constexpr int64_t kTickMs = 100;

struct Clocks {
  int64_t wall, boot, mono;
};
Clocks g_clocks;

ClockPair injected_clocks() { return ClockPair{g_clocks.wall, g_clocks.boot}; }

// The stall's barrier publication: the message ID a broker would acknowledge, or -1 while the
// link is lost.
int g_barrier_mid = 0;
bool g_link_lost = false;
int stall_barrier() { return g_link_lost ? -1 : ++g_barrier_mid; }

std::string g_base;
// The journal entries of each model's rest, by its position in the model table (1..6).
std::set<std::string> g_rest[kModels + 1];
// The epoch the last time handshake answered: a sender stamps on it until it shakes hands again.
std::string g_learned_epoch;

struct Step {
  uint8_t kind = 0;
  uint8_t p[kStepBytes - 1] = {};
};

const char* const kStepNames[16] = {"drive", "pin",   "estop",  "rearm", "release", "time", "input", "battery",
                                    "pause", "suspend", "step", "broker", "halt",   "disk", "save",  "tick"};

// The settings a sequence runs with: the time to live, the tolerance and whether a driver must
// be named, so that the checks hold for more than the defaults.
void choose_settings(uint8_t b) {
  static const int kTtl[] = {1000, 100, 5000, 1};
  static const int kTolerance[] = {250, 0, 1000, 5000};
  g_settings.command_ttl_ms = kTtl[b & 3];
  g_settings.clock_tolerance_ms = kTolerance[(b >> 2) & 3];
  g_settings.driver_required = (b >> 4) & 1;
}

int16_t signed16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }
uint16_t unsigned16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Stamp {
  bool ts = false, ttl = false, seq = false, socket_more = false;
  int driver = 0, epoch = 0;
  int64_t age_ms = 0, ttl_ms = 0, seq_value = 0;
};

Stamp stamp_of(const uint8_t* s) {
  Stamp st;
  st.ts = s[0] & 1;
  st.ttl = s[0] & 2;
  st.seq = s[0] & 4;
  st.driver = (s[0] >> 3) & 3;
  st.epoch = (s[0] >> 5) & 3;
  st.socket_more = s[0] & 0x80;
  // Exact to the millisecond near the bounds, coarser out to a stamp minutes off.
  int64_t v = signed16(s + 1);
  int64_t magnitude = v < 0 ? -v : v;
  if (magnitude > 16384) magnitude = 16384 + (magnitude - 16384) * 16;
  st.age_ms = v < 0 ? -magnitude : magnitude;
  st.ttl_ms = s[3] < 250 ? s[3] * 40 : 86400000;
  st.seq_value = s[4];
  return st;
}

std::string text_member(const char* name, const std::string& value) {
  return std::string("\"") + name + "\":\"" + value + "\"";
}
std::string number_member(const char* name, int64_t value) {
  char text[64];
  snprintf(text, sizeof text, "\"%s\":%" PRId64, name, value);
  return text;
}

// The head as a sender writes it, with the stamp's fields; ts is counted back from `now`.
std::string head_of(const Stamp& st, int64_t now, int message_type) {
  static const char* const kDrivers[] = {nullptr, "console-1", "console-2", ""};
  std::vector<std::string> members;
  if (message_type >= 0) members.push_back(number_member("message_type", message_type));
  if (kDrivers[st.driver]) members.push_back(text_member("driver", kDrivers[st.driver]));
  if (st.ts) members.push_back(number_member("ts", now - st.age_ms));
  if (st.ttl) members.push_back(number_member("ttl", st.ttl_ms));
  if (st.seq) members.push_back(number_member("seq", st.seq_value));
  if (st.epoch == 1) members.push_back(text_member("epoch", unit_clock_epoch()));
  // Before any handshake a sender has no epoch to name but an old one of its own.
  if (st.epoch == 2) members.push_back(text_member("epoch", g_learned_epoch.empty() ? "0" : g_learned_epoch));
  if (st.epoch == 3) members.push_back(text_member("epoch", "notanepoch"));
  std::string head = "{";
  for (size_t i = 0; i < members.size(); ++i) head += (i ? "," : "") + members[i];
  return head + "}";
}

// As the MQTT thread reads a message: the unit's clock at its reading, and the stall's window.
Arrival arrival_of(const Stamp& st) {
  Arrival a;
  a.read_at_ms = unit_clock_ms();
  a.after_stall = stall_window(g_clocks.mono, g_settings.command_ttl_ms, !st.socket_more);
  return a;
}

// A drive or pin command on the command topic. true when it was stale on the unit's clock as it
// was handled.
bool command_step(const Step& s) {
  bool drive = s.kind % 16 == 0;
  Stamp st = stamp_of(s.p + 3);
  int64_t now = unit_clock_ms();
  std::string body =
      drive ? "{\"pwm_ctrl\":{" + number_member("mode", s.p[0]) + "," + number_member("type", s.p[1]) + "," +
                  number_member("val", s.p[2]) + "},\"pin_setctrl\":{}}"
            : "{\"pwm_ctrl\":{},\"pin_setctrl\":{" + number_member("pin", s.p[0] % 32) + "," +
                  number_member("val", s.p[1] & 1) + "}}";
  std::string payload = "{\"head\":" + head_of(st, now, drive ? 3 : 4) + ",\"body\":" + body + "}";
  handle_command(payload.data(), static_cast<int>(payload.size()), arrival_of(st));
  int64_t age = unit_clock_ms() - (now - st.age_ms);
  int64_t ttl = st.ttl ? st.ttl_ms : g_settings.command_ttl_ms;
  return st.ts && age > ttl + g_settings.clock_tolerance_ms;
}

Reply control_step(const char* name, const Step& s, const std::string& body) {
  Stamp st = stamp_of(s.p + 3);
  std::string payload = "{\"head\":" + head_of(st, unit_clock_ms(), -1) + ",\"body\":" + body + "}";
  // A payload cut short: the stop must hold all the same.
  if (s.kind % 16 == 2 && (s.p[0] & 2)) payload = "{\"head\":{\"driver\":";
  return control_receive(name, payload.data(), static_cast<int>(payload.size()), arrival_of(st), Early::kNo);
}

std::string rearm_body(const Step& s) {
  uint32_t id = actuation_latch_info().id;
  uint32_t by = s.p[1] + 1u;
  switch (s.p[0] % 4) {
    case 0: return "{" + number_member("latch", id) + "}";
    case 1: return "{" + number_member("latch", static_cast<uint32_t>(id + by)) + "}";
    case 2: return "{" + number_member("latch", static_cast<uint32_t>(id - by)) + "}";
  }
  return "{}";
}

void time_step(const Step& s) {
  std::string body = s.p[0] & 1 ? "{}" : "{" + number_member("t0", unit_clock_ms() + signed16(s.p + 1)) + "}";
  Reply reply = control_step("time", s, body);
  for (const ReplyField& f : reply.fields)
    if (f.name == "epoch") g_learned_epoch = f.text;
}

void battery_step(const Step& s) {
  static const BatteryReport::Level kLevels[] = {BatteryReport::Level::kOk, BatteryReport::Level::kLow,
                                                 BatteryReport::Level::kCritical};
  BatteryReport r;
  r.level = kLevels[s.p[0] % 3];
  r.recovered = s.p[1] & 1;
  r.limit = s.p[2] / 255.0;
  motion_battery(r);
}

void broker_step(const Step& s) {
  switch (s.p[0] % 4) {
    case 0: stall_connected(); break;
    case 1: stall_acknowledged(g_barrier_mid); break;
    case 2: stall_acknowledged(g_barrier_mid - 1); break;
    case 3: g_link_lost = !g_link_lost; break;
  }
}

// A directory where the latch file's new text is written first: every write of it fails.
void disk_step(const Step& s) {
  std::string blocker = latch_file_path() + ".tmp";
  if (s.p[0] & 1) {
    if (mkdir(blocker.c_str(), 0700) != 0 && errno != EEXIST) fuzz::fail("cannot block the latch file");
  } else if (rmdir(blocker.c_str()) != 0 && errno != ENOENT) {
    fuzz::fail("cannot unblock the latch file");
  }
}

void tick_step() {
  g_clocks.wall += kTickMs;
  g_clocks.boot += kTickMs;
  g_clocks.mono += kTickMs;
  stall_tick(g_clocks.mono, g_settings.command_ttl_ms);
  motion_tick();
}

// One step. true when it was a drive or pin command stale on the unit's clock.
bool run_step(const Step& s) {
  switch (s.kind % 16) {
    case 0:
    case 1:
      return command_step(s);
    case 2:
      control_step("estop", s, s.p[0] & 1 ? "{\"reason\":\"obstacle\"}" : "{}");
      break;
    case 3:
      control_step("rearm", s, rearm_body(s));
      break;
    case 4:
      control_step("release", s, "{}");
      break;
    case 5:
      time_step(s);
      break;
    case 6:
      motion_input(s.p[0] & 1);
      break;
    case 7:
      battery_step(s);
      break;
    case 8:
      g_clocks.wall += unsigned16(s.p);
      g_clocks.boot += unsigned16(s.p);
      g_clocks.mono += unsigned16(s.p);
      break;
    case 9:
      g_clocks.wall += unsigned16(s.p);
      g_clocks.boot += unsigned16(s.p);
      break;
    case 10:
      g_clocks.wall += signed16(s.p) * (s.p[2] & 1 ? 100 : 1);
      break;
    case 11:
      broker_step(s);
      break;
    case 12:
      if (s.p[0] == 'H') {
        actuation_halt();
        break;
      }
      tick_step();
      break;
    case 13:
      disk_step(s);
      break;
    case 14:
      motion_save_latch();
      break;
    default:
      tick_step();
      break;
  }
  return false;
}

// Latched or halted, by motion's state or by the latch and halt it keeps beside it.
bool stopped() {
  MotionState s = motion_state();
  return s == MotionState::kLatched || s == MotionState::kHalted || actuation_latched() != LatchCause::kNone ||
         actuation_halted();
}

// The journal's entries that drive a pin (all but the reads).
std::vector<std::string> writes() {
  std::vector<std::string> out;
  for (std::string& e : sim::journal())
    if (e.rfind("digitalRead(", 0) != 0) out.push_back(std::move(e));
  return out;
}

void start_sequence(const ModelRow& row) {
  fuzz::empty_dir(g_base, {"zlog.conf", "log"});  // the latch file goes
  sim::reset();
  actuation_reset();
  mqtt_reset();
  freshness_reset();
  stall_reset();
  g_barrier_mid = 0;
  g_link_lost = false;
  g_learned_epoch.clear();
  g_clocks = Clocks{kWallStart, kBootStart, kMonoStart};
  unit_clock_reset();
  actuation_start(row);
  sim::journal_enable(true);
}

[[noreturn]] void broken(size_t index, const Step& s, const char* what, const std::string& entry) {
  std::string text = "step " + std::to_string(index) + " (" + kStepNames[s.kind % 16] + ") " + what + ": " + entry;
  fuzz::fail(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = fuzz::make_temp_dir("sequence");
  fuzz::load_settings(g_base);
  fuzz::start_quiet_log(g_base);
  unit_clock_source_set(injected_clocks);
  stall_barrier_set(stall_barrier);
  for (int m = 1; m <= kModels; ++m) {
    const ModelRow* row = model_row_at(m);
    if (!row) fuzz::fail("fewer models than the table numbers");
    start_sequence(*row);
    sim::journal_clear();
    for (int i = 0; i < kIdleTicks; ++i) motion_tick();
    for (const std::string& w : writes()) g_rest[m].insert(w);
    if (g_rest[m].empty()) fuzz::fail("a model whose rest writes nothing");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  int model = 1 + data[0] % kModels;
  choose_settings(data[1]);
  start_sequence(*model_row_at(model));
  const std::set<std::string>& rest = g_rest[model];
  for (size_t at = kHeaderBytes, index = 0; at < size; at += kStepBytes, ++index) {
    Step s;
    s.kind = data[at];
    for (size_t i = 1; i < kStepBytes && at + i < size; ++i) s.p[i - 1] = data[at + i];
    bool stopped_before = stopped();
    sim::journal_clear();
    bool stale = run_step(s);
    bool stopped_after = stopped();
    for (const std::string& w : writes()) {
      if (stale) broken(index, s, "a stale command wrote", w);
      if ((stopped_before || stopped_after) && !rest.count(w)) broken(index, s, "wrote while latched or halted", w);
    }
  }
  return 0;
}
