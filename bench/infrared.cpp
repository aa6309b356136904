#include "infrared.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/delay.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "extras/infrared_gun.h"

namespace bench {
namespace {

constexpr uint32_t kWord = 0xA55A0FF0u;  // as many long spaces as short ones

// The transmitter's edges as the board saw them.
class Edges : public sim::Device {
 public:
  void wire_changed(int, int, uint64_t t_us) override {
    std::lock_guard<std::mutex> g(lock_);
    t_us_.push_back(t_us);
  }
  int drives(int) const override { return -1; }
  std::vector<uint64_t> take() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint64_t> out;
    out.swap(t_us_);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<uint64_t> t_us_;
};

// A frame's marks and spaces as the format has them, first edge to closing mark's end.
std::vector<int> nominal(uint32_t word) {
  std::vector<int> v = {9000, 4500};
  for (int bit = 31; bit >= 0; --bit) v.insert(v.end(), {560, (word >> bit) & 1u ? 1690 : 560});
  v.push_back(560);
  return v;
}

// The frame as it went out before: one relative sleep per mark and space.
void send_relative(uint32_t word) {
  std::vector<int> lengths = nominal(word);
  for (size_t i = 0; i < lengths.size(); ++i) {
    digitalWrite(IR_TX_PIN, i % 2 == 0 ? HIGH : LOW);
    Delay_us(lengths[i]);
  }
  digitalWrite(IR_TX_PIN, LOW);
}

// Worst mark and space error of the frames whose edges are in `t`, 68 edges each; NaN when the
// edges do not add up to the frames.
void worst(const std::vector<uint64_t>& t, int frames, double& mark, double& space) {
  std::vector<int> want = nominal(kWord);
  size_t per = want.size() + 1;
  if (t.size() != per * static_cast<size_t>(frames)) {
    mark = space = std::nan("");
    return;
  }
  for (size_t f = 0; f < static_cast<size_t>(frames); ++f) {
    for (size_t i = 0; i < want.size(); ++i) {
      double err = std::fabs(static_cast<double>(t[f * per + i + 1] - t[f * per + i]) - want[i]);
      double& worst_so_far = i % 2 == 0 ? mark : space;
      worst_so_far = std::max(worst_so_far, err);
    }
  }
}

bool real_time_allowed() {
  int policy = 0;
  sched_param was{}, fifo{};
  pthread_getschedparam(pthread_self(), &policy, &was);
  fifo.sched_priority = 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) return false;
  pthread_setschedparam(pthread_self(), policy, &was);
  return true;
}

}  // namespace

InfraredTiming measure_infrared(int frames) {
  InfraredTiming r;
  r.frames = frames;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  r.spinners = CPU_COUNT(&cpus);
  r.real_time = real_time_allowed();
  std::vector<pid_t> spinners;
  for (int i = 0; i < r.spinners; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (volatile uint64_t n = 0;; n = n + 1) {
      }
    }
    if (pid > 0) spinners.push_back(pid);
  }
  wiringPiSetup();
  infrared_Init();
  Edges edges;
  sim::attach(&edges, {IR_TX_PIN});
  // The frame pause after each (half a second) is left out of what is measured.
  for (int f = 0; f < frames; ++f) sendNEC(kWord);
  worst(edges.take(), frames, r.mark_us, r.space_us);
  for (int f = 0; f < frames; ++f) {
    send_relative(kWord);
    Delay_us(100000);
  }
  worst(edges.take(), frames, r.relative_mark_us, r.relative_space_us);
  sim::detach(&edges);
  for (pid_t pid : spinners) kill(pid, SIGKILL);
  for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
  sim::reset();
  return r;
}

}  // namespace bench
