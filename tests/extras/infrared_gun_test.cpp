#include "extras/infrared_gun.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/gpio.h"
#include "board/sim.h"
#include "board/sim_infrared.h"
#include "base/delay.h"
#include "logging/log.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

class Infrared : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wiringPiSetup(), 0);
    ASSERT_EQ(infrared_Init(), 0);
  }
  void TearDown() override {
    Delay_us_watch(nullptr);
    sim::reset();
  }
};

TEST_F(Infrared, InitMakesTheTransmitterAnOutputAndTheReceiverAnInput) {
  EXPECT_EQ(sim::pin(IR_TX_PIN).mode, OUTPUT);
  EXPECT_EQ(sim::pin(IR_RX_PIN).mode, INPUT);
}

TEST_F(Infrared, TextBecomesTwoWordsOfEightDigitsEach) {
  struct Case {
    const char* text;
    uint32_t first, second;
  };
  const Case cases[] = {
      {"1", 0x00000000, 0x00000001},
      {"0", 0x00000000, 0x00000000},
      {"FFFFFFFF", 0x00000000, 0xFFFFFFFF},
      {"123456789", 0x00000001, 0x23456789},
      {"0123456789ABCDEF", 0x01234567, 0x89ABCDEF},
      {"0123456789abcdef", 0x01234567, 0x89ABCDEF},
      {"fFfFfFfF00000000", 0xFFFFFFFF, 0x00000000},
  };
  for (const Case& c : cases) {
    uint32_t words[2] = {0xDEADBEEF, 0xDEADBEEF};
    int count = -1;
    pad_and_convert(c.text, words, &count);
    EXPECT_EQ(count, 2) << c.text;
    EXPECT_EQ(words[0], c.first) << c.text;
    EXPECT_EQ(words[1], c.second) << c.text;
  }
}

TEST_F(Infrared, RefusedTextIsLoggedAndNothingIsSent) {
  support::TempDir dir;
  support::start_logging(dir.path());
  auto logged = [&] {
    my_log_flush();
    return support::read_file(dir.file("log/log.log"));
  };
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {nullptr, "no text given"},
      {"", "empty text"},
      {"12345678901234567", "text of 17 characters, more than 16 hexadecimal digits"},
      {"12G4", "character 3 of the text (0x47) is not a hexadecimal digit"},
      {"0x12", "character 2 of the text (0x78) is not a hexadecimal digit"},
      {" 12", "character 1 of the text (0x20) is not a hexadecimal digit"},
      {"12\n", "character 3 of the text (0x0A) is not a hexadecimal digit"},
      {"0000zzzz", "character 5 of the text (0x7A) is not a hexadecimal digit"},
  };
  sim::journal_enable(true);
  for (const Case& c : cases) {
    const char* shown = c.text ? c.text : "(null)";
    uint32_t words[2] = {};
    int count = -1;
    pad_and_convert(c.text, words, &count);
    EXPECT_EQ(count, 0) << shown;

    size_t logged_before = logged().size();
    sendHexString(c.text);
    std::string added = logged().substr(logged_before);
    EXPECT_NE(added.find("[ERROR] infrared: "), std::string::npos) << shown << ": " << added;
    EXPECT_NE(added.find(c.logged), std::string::npos) << shown << ": " << added;
  }
  EXPECT_EQ(sim::journal_of({"digitalWrite"}), std::vector<std::string>{});
}

TEST_F(Infrared, ReceiverRefusesFrameCountsOutsideOneToFour) {
  support::TempDir dir;
  support::start_logging(dir.path());
  auto logged = [&] {
    my_log_flush();
    return support::read_file(dir.file("log/log.log"));
  };
  for (int frames : {0, -1, 5}) {
    testing::internal::CaptureStdout();
    receiveNEC_Multi(frames);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << frames;
    EXPECT_NE(logged().find("[ERROR] infrared: cannot receive " + std::to_string(frames) +
                              " frames, 1 to 4 at a time"),
              std::string::npos)
        << frames;
  }
}

// One step of the transmitter: a change of its wire (level 0 or 1, at board time t_us) or a wait
// the sender asked Delay_us for.
struct Step {
  int level;
  uint64_t t_us;
  int wait_us;
};

// Records the transmitter's wire and the sender's waits, in the order they happen, while alive.
class WireLog : public sim::Device {
 public:
  WireLog() {
    instance_ = this;
    sim::attach(this, {IR_TX_PIN});
    Delay_us_watch(&WireLog::note_wait);
  }
  ~WireLog() override {
    Delay_us_watch(nullptr);
    sim::detach(this);
    instance_ = nullptr;
  }

  void wire_changed(int, int level, uint64_t t_us) override { add({level, t_us, -1}); }
  int drives(int) const override { return -1; }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.clear();
  }
  std::vector<Step> steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  std::vector<Step> changes() const {
    std::vector<Step> out;
    for (const Step& s : steps()) {
      if (s.wait_us < 0) out.push_back(s);
    }
    return out;
  }
  std::vector<int> waits() const {
    std::vector<int> out;
    for (const Step& s : steps()) {
      if (s.wait_us >= 0) out.push_back(s.wait_us);
    }
    return out;
  }
  // "25=1" for a change, "wait 560" for a wait.
  std::vector<std::string> text() const {
    std::vector<std::string> out;
    for (const Step& s : steps()) {
      out.push_back(s.wait_us >= 0 ? "wait " + std::to_string(s.wait_us) : "25=" + std::to_string(s.level));
    }
    return out;
  }

 private:
  static void note_wait(int us) {
    if (instance_) instance_->add({-1, 0, us});
  }
  void add(const Step& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(s);
  }

  static inline WireLog* instance_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
};

// A frame as the NEC format has it: leader, 32 bits from bit 31 down, closing mark, pause.
std::vector<std::string> frame_of(uint32_t word) {
  std::vector<std::string> out = {"25=1", "wait 9000", "25=0", "wait 4500"};
  for (int bit = 31; bit >= 0; --bit)
    out.insert(out.end(), {"25=1", "wait 560", "25=0", (word >> bit) & 1 ? "wait 1690" : "wait 560"});
  out.insert(out.end(), {"25=1", "wait 560", "25=0", "wait 500000"});
  return out;
}

TEST_F(Infrared, FrameOfTheTopBitOnTheWire) {
  WireLog wire;
  sendNEC(0x80000000u);
  uint64_t returned = sim::now_us();

  std::vector<std::string> seen = wire.text();
  ASSERT_EQ(seen, frame_of(0x80000000u));
  // Leader, one mark with a long space, 31 with short ones, and the closing mark.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "25=1"), 34);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "wait 1690"), 1);
  EXPECT_EQ(seen[7], "wait 1690");

  // The waits are really waited, on deadlines from the first edge: no change comes sooner than
  // the waits before it add up to (a late edge may shorten the wait after it, never move the rest).
  uint64_t first_change = 0, last_change = 0;
  int waited = 0;
  bool first = true;
  for (const Step& s : wire.steps()) {
    if (s.wait_us >= 0) {
      waited += s.wait_us;
      continue;
    }
    if (first) {
      first_change = s.t_us;
      waited = 0;
      first = false;
    }
    EXPECT_GE(s.t_us - first_change, static_cast<uint64_t>(waited));
    last_change = s.t_us;
  }
  EXPECT_GE(returned - last_change, 500000u) << "the pause after the frame";
}

// Whether the sending thread was at real-time priority at one of its waits (the watcher runs on it).
std::atomic<bool> g_fifo_at_wait{false};
void note_policy(int) {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  if (policy == SCHED_FIFO) g_fifo_at_wait = true;
}

// This thread without CAP_SYS_NICE (capabilities are per thread), so that real-time priority is
// refused to it even when the tests run as root.
bool drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// The frame goes out at real-time priority where the process may, and the warning says once when
// it may not; either way the thread's scheduling and timer slack are as they were afterwards.
TEST_F(Infrared, SendingTakesRealTimePriorityWhereItMayAndGivesItBack) {
  support::TempDir dir;
  support::start_logging(dir.path());
  infrared_reset();
  Delay_us_watch(&note_policy);
  // The limit is the process's: put back once the cases are done.
  struct rlimit rtprio {};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rtprio), 0);
  struct Case {
    bool refused;
  };
  for (Case c : {Case{false}, Case{true}}) {
    std::string failure;
    g_fifo_at_wait = false;
    std::thread sender([&] {
      struct rlimit none {0, 0};
      if (c.refused && (!drop_sys_nice() || setrlimit(RLIMIT_RTPRIO, &none) != 0)) {
        failure = "could not drop CAP_SYS_NICE";
        return;
      }
      prctl(PR_SET_TIMERSLACK, 70000, 0, 0, 0);
      int policy = -1, after = -1;
      sched_param param{}, after_param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
      for (int i = 0; i < 2; ++i) {
        sendNEC(0x1u);
        pthread_getschedparam(pthread_self(), &after, &after_param);
        if (after != policy || after_param.sched_priority != param.sched_priority) failure = "scheduling not given back";
        if (prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != 70000) failure = "timer slack not given back";
      }
    });
    sender.join();
    setrlimit(RLIMIT_RTPRIO, &rtprio);
    ASSERT_EQ(failure, "") << c.refused;
    my_log_flush();
    std::string log = support::read_file(dir.file("log/log.log"));
    const std::string warning =
        "[WARN] infrared: no real-time priority for sending (Operation not permitted): load on the board can stretch "
        "marks and spaces";
    size_t first = log.find(warning);
    if (c.refused || !g_fifo_at_wait) {
      EXPECT_NE(first, std::string::npos) << log;
      EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "said once: " << log;
      EXPECT_FALSE(g_fifo_at_wait);
    } else {
      EXPECT_EQ(first, std::string::npos) << log;
    }
  }
}

TEST_F(Infrared, HexTextAlwaysGoesOutAsTwoFramesFirstWordFirst) {
  WireLog wire;
  sendHexString("1");
  std::vector<std::string> expected = frame_of(0);
  std::vector<std::string> second = frame_of(1);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(wire.text(), expected);
}

TEST_F(Infrared, LoopbackOnlyWhileSwitchedOn) {
  digitalWrite(IR_TX_PIN, HIGH);
  EXPECT_EQ(digitalRead(IR_RX_PIN), 0);
  sim::infrared_loopback(true);
  EXPECT_EQ(digitalRead(IR_RX_PIN), 1);
  digitalWrite(IR_TX_PIN, LOW);
  EXPECT_EQ(digitalRead(IR_RX_PIN), 0);
  digitalWrite(IR_TX_PIN, HIGH);
  EXPECT_EQ(digitalRead(IR_RX_PIN), 1);
  sim::infrared_loopback(false);
  EXPECT_EQ(digitalRead(IR_RX_PIN), 0);
}

constexpr size_t kChangesPerFrame = 68;  // leader, 32 bit marks and the closing mark, up and down
constexpr uint64_t kOneSpaceFromUs = (560 + 1690) / 2;
constexpr uint64_t kLeaderFromUs = 9000 / 2;
// The receiver takes its own time of an edge a little after the board noted the read, so a space
// counts as readable only this far from the midpoint. Under ThreadSanitizer that lag is longer,
// and everything runs several times slower and now and then stalls: the exchanges are still made,
// for what the sanitizer finds, but when the load garbles every one the test is skipped.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowedBySanitizer = true;
constexpr uint64_t kReadMarginUs = 250;
#else
constexpr bool kSlowedBySanitizer = false;
constexpr uint64_t kReadMarginUs = 150;
#endif

// The sender and the receiver both run on sleeps and polling, so load on this machine stretches
// what goes out and delays what the receiver notices. From the wire and the moments the receiver
// noticed each edge, names the first thing no NEC receiver could have read right: a 0 bit's space
// that looked like a 1's or the other way round, a leader too short, an edge never noticed.
// Empty when everything was there to be read; also when the sender did not ask for the frames'
// levels and waits (its own fault, for the test to find, not the load's).
std::string unreadable(const WireLog& wire, const std::vector<sim::ReadNote>& seen,
                       const std::vector<uint32_t>& words) {
  std::vector<std::string> asked;
  for (uint32_t w : words) {
    std::vector<std::string> frame = frame_of(w);
    asked.insert(asked.end(), frame.begin(), frame.end());
  }
  if (wire.text() != asked) return "";
  std::vector<Step> changes = wire.changes();
  // When the receiver first saw each change: the first read of its level before the next change.
  std::vector<uint64_t> noticed(changes.size());
  size_t r = 0;
  // The receiver is done at the last closing mark's rise and reads no further.
  for (size_t k = 0; k + 1 < changes.size(); ++k) {
    uint64_t until = changes[k + 1].t_us;
    while (r < seen.size() && (seen[r].t_us < changes[k].t_us || seen[r].level != changes[k].level)) {
      if (seen[r].t_us >= until) break;
      ++r;
    }
    if (r == seen.size() || seen[r].t_us >= until || seen[r].level != changes[k].level)
      return "change " + std::to_string(k) + " of the wire went unnoticed";
    noticed[k] = seen[r].t_us;
  }
  for (size_t f = 0; f < words.size(); ++f) {
    size_t o = kChangesPerFrame * f;
    std::string frame = "frame " + std::to_string(f + 1);
    if (noticed[o + 1] - noticed[o] < kLeaderFromUs) return frame + ": the leader looked too short";
    for (int i = 0; i < 32; ++i) {
      int bit = 31 - i;
      bool one = (words[f] >> bit) & 1;
      uint64_t wire = changes[o + 4 + 2 * i].t_us - changes[o + 3 + 2 * i].t_us;
      uint64_t looked = noticed[o + 4 + 2 * i] - noticed[o + 3 + 2 * i];
      if (one ? looked < kOneSpaceFromUs + kReadMarginUs : looked + kReadMarginUs >= kOneSpaceFromUs)
        return frame + " bit " + std::to_string(bit) + ": a space of " + std::to_string(wire) +
               " us on the wire looked " + std::to_string(looked) + " us long";
    }
  }
  return "";
}

// Where the system allows it, runs the calling thread ahead of every ordinary one (priority 1 and
// up): the load of other processes then holds off its wake-ups far less.
void real_time(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  prctl(PR_SET_TIMERSLACK, 1UL);
}

// Keeps the calling thread on one core (-1: anywhere).
void run_on(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Two cores this process may run on, for the sender and the receiver; -1 when there are too few.
// Chosen by process, so that test processes running side by side mostly keep apart.
std::pair<int, int> two_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 3) return {-1, -1};
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  size_t first = 2 * static_cast<size_t>(getpid()) % cores.size();
  return {cores[first], cores[(first + 1) % cores.size()]};
}

struct Exchange {
  std::string printed;
  bool in_time;            // the receiver returned without extra frames
  std::string unreadable;  // see above
};

// The receiver and the sender on threads of their own, over the loopback.
Exchange exchange(int frames, const std::vector<uint32_t>& words, const std::function<void()>& send) {
  sim::infrared_loopback(true);
  sim::read_log_start(IR_RX_PIN);
  WireLog wire;
  testing::internal::CaptureStdout();
  std::atomic<bool> started{false};
  auto [sender_core, receiver_core] = two_cores();
  std::future<void> received = std::async(std::launch::async, [frames, &started, core = receiver_core] {
    run_on(core);
    real_time(1);
    started = true;
    receiveNEC_Multi(frames);
  });
  // The receiver polls within microseconds of starting, well inside the first leader mark.
  while (!started) std::this_thread::yield();
  // Keeps the sender's core busy whenever the sender sleeps: waking a core from its idle states
  // takes tens of microseconds here.
  std::atomic<bool> sent{false};
  std::thread keep_awake([&sent, core = sender_core] {
    if (core < 0) return;
    run_on(core);
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    while (!sent) {
    }
  });
  std::thread sender([&send, &wire, core = sender_core] {
    run_on(core);
    real_time(2);  // above the receiver, which polls without pause
    // A few short marks first, which a receiver looking for a leader passes over: a thread's
    // first steps through the board are its slowest.
    for (int i = 0; i < 3; ++i) {
      digitalWrite(IR_TX_PIN, HIGH);
      Delay_us(560);
      digitalWrite(IR_TX_PIN, LOW);
      Delay_us(560);
    }
    wire.clear();
    send();
  });
  sender.join();
  sent = true;
  keep_awake.join();
  // The receiver has noticed the last closing mark by now, deep in the pause after it.
  std::string why = unreadable(wire, sim::read_log(), words);
  bool in_time = received.wait_for(why.empty() ? 10s : 100ms) == std::future_status::ready;
  // A receiver that lost a frame still waits for one: give it frames until it returns.
  for (int i = 0; i < IR_MAX_FRAMES + 1 && received.wait_for(0s) != std::future_status::ready; ++i)
    sendNEC(0);
  if (received.wait_for(10s) != std::future_status::ready) {
    // Cannot be cancelled; end this test's process rather than hang.
    fprintf(stderr, "the receiver never returned, even after %d more frames\n", IR_MAX_FRAMES + 1);
    _exit(1);
  }
  Exchange x{testing::internal::GetCapturedStdout(), in_time, why};
  sim::infrared_loopback(false);
  return x;
}

// What the receiver printed in the first exchange in which it could have read every bit right.
// An exchange garbled by the machine's load says nothing about the receiver, so it is repeated
// (a few times, noting why).
std::optional<std::string> receive_sent(int frames, const std::vector<uint32_t>& words,
                                        const std::function<void()>& send) {
  std::string voided;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    Exchange x = exchange(frames, words, send);
    if (x.unreadable.empty()) {
      if (!voided.empty()) std::cerr << "repeated after the load garbled an exchange:\n" << voided;
      EXPECT_TRUE(x.in_time) << "the receiver missed a frame";
      return x.printed;
    }
    voided += "  attempt " + std::to_string(attempt) + ": " + x.unreadable + "\n";
  }
  if (kSlowedBySanitizer) {
    std::cerr << "the machine's load and the sanitizer garbled every exchange:\n" << voided;
    return std::nullopt;
  }
  ADD_FAILURE() << "the machine's load garbled every exchange:\n" << voided;
  return std::nullopt;
}

TEST_F(Infrared, CodeSentOnOneThreadIsReceivedOnAnother) {
  std::optional<std::string> printed = receive_sent(2, {255, 1}, [] {
    sendNEC(255);
    sendNEC(1);
  });
  if (!printed && kSlowedBySanitizer) GTEST_SKIP() << "no exchange the receiver could read";
  EXPECT_EQ(printed.value_or(""), "Received HEX: 000000FF00000001\n");
}

TEST_F(Infrared, SixteenDigitTextArrivesAsSent) {
  std::optional<std::string> printed =
      receive_sent(2, {0x80000001u, 0xA55A0FF0u}, [] { sendHexString("80000001a55a0ff0"); });
  if (!printed && kSlowedBySanitizer) GTEST_SKIP() << "no exchange the receiver could read";
  EXPECT_EQ(printed.value_or(""), "Received HEX: 80000001A55A0FF0\n");
}

std::string find_program(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A copy of the board's trace for sigrok-cli 0.7, which stops reading at the first variable wider
// than a bit: only the 1-bit wires, timed by the waits the sender asked for. Its NEC decoder
// allows 5%, tighter than sleeps on a general-purpose kernel keep (here they overshoot by 50 to
// 300 us); that the real times are never shorter than those waits is checked on its own.
// Empty, or what kept the copy from being made.
std::string write_decoder_copy(const std::string& from, const std::string& to,
                               const std::vector<int>& waits) {
  std::ifstream in(from);
  std::ofstream out(to);
  if (!in || !out) return "cannot read " + from + " or write " + to;
  enum { kHeader, kDump, kChanges } part = kHeader;
  size_t k = 0;
  uint64_t t = 1000;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (part == kHeader) {
      if (line.rfind("$var", 0) == 0 && line.rfind("$var wire 1 ", 0) != 0) continue;
      if (line[0] == '#') line = "#0";
      if (line == "$dumpvars") part = kDump;
      out << line << "\n";
    } else if (part == kDump) {
      if (line[0] == 'b') continue;
      if (line == "$end") part = kChanges;
      out << line << "\n";
    } else {
      if (line[0] == '#' || line[0] == 'b') continue;
      if (line.substr(1) != "g25") return "a wire other than gpio25 changed: " + line;
      if (k >= waits.size()) return "more changes than waits";
      out << "#" << t << "\n" << line << "\n";
      t += waits[k++];
    }
  }
  if (k != waits.size())
    return "the trace holds " + std::to_string(k) + " changes for " + std::to_string(waits.size()) + " waits";
  out << "#" << t << "\n";
  return "";
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

TEST_F(Infrared, IndependentNecDecoderReadsTheTransmittedFrames) {
  std::string sigrok = find_program("sigrok-cli");
  if (sigrok.empty())
    GTEST_SKIP()
        << "sigrok-cli is not installed (scripts/install-deps installs it): no independent NEC decoding";
  support::TempDir dir("rcunit-ir");
  std::string trace = dir.file("board.vcd");
  std::string copy = dir.file("ir.vcd");

  // The decoder checks each address and command byte against the inverse that follows it, so
  // these are words it accepts; it reports their bits in the order they went out.
  const std::vector<uint32_t> words = {0x00FF30CFu, 0x807F20DFu};
  std::vector<int> waits;
  {
    ASSERT_TRUE(sim::trace_open(trace));
    WireLog wire;
    for (uint32_t w : words) sendNEC(w);
    sim::trace_close();
    waits = wire.waits();
  }
  ASSERT_EQ(write_decoder_copy(trace, copy, waits), "");

  std::string out =
      run("'" + sigrok + "' -i '" + copy + "' -I vcd -P ir_nec:ir=gpio25:polarity=active-high -A ir_nec");
  std::vector<uint32_t> decoded;
  std::vector<int> bits;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "ir_nec-1: Leader code") {
      decoded.push_back(0);
      bits.push_back(0);
    } else if (!decoded.empty() && (line == "ir_nec-1: 0" || line == "ir_nec-1: 1")) {
      decoded.back() = decoded.back() << 1 | (line.back() == '1');
      bits.back()++;
    }
  }
  EXPECT_EQ(bits, (std::vector<int>{32, 32})) << out;
  EXPECT_EQ(decoded, words) << out;
}

}  // namespace
