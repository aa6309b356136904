/*
 * Pairs each publication's message id with its send time, and turns the matching acknowledgement
 * into a round-trip sample. One mutex guards both containers. Old entries are pruned when
 * something is sent or the minute is read, not by a timer, so times passed in must come from the
 * same clock as monotonic_ms.
 */
#include "messaging/link_rtt.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace {

constexpr int64_t kWindowMs = 60000;
// A publication never acknowledged (a lost connection) is forgotten after this.
constexpr int64_t kForgetMs = 120000;
constexpr size_t kMaxSamples = 4096;

struct Pending {
  int64_t at_ms;
  Sent kind;
};

std::mutex lock;
std::map<int, Pending> pending;
std::deque<std::pair<int64_t, int64_t>> samples;  // (acknowledged at, round trip)

void forget_old(int64_t now_ms) {
  while (!samples.empty() && samples.front().first < now_ms - kWindowMs) samples.pop_front();
  // The map is ordered by id, not by time, so every entry is checked; samples are appended as
  // acknowledged, so trimming the front is enough.
  for (auto it = pending.begin(); it != pending.end();)
    it = it->second.at_ms < now_ms - kForgetMs ? pending.erase(it) : std::next(it);
}

}  // namespace

void link_rtt_sent(int mid, int64_t now_ms, Sent kind) {
  std::lock_guard<std::mutex> g(lock);
  forget_old(now_ms);
  pending[mid] = Pending{now_ms, kind};
}

int link_rtt_publish(Sent kind, int& mid, const std::function<int(int* mid)>& publish) {
  // Held across publish so that link_rtt_acked waits for the note; publish must therefore not call
  // back into these functions, as the mutex is not recursive.
  std::lock_guard<std::mutex> g(lock);
  int sent = publish(&mid);
  if (sent != 0) return sent;
  int64_t now_ms = monotonic_ms();
  forget_old(now_ms);
  pending[mid] = Pending{now_ms, kind};
  return sent;
}

Sent link_rtt_acked(int mid, int64_t now_ms) {
  std::lock_guard<std::mutex> g(lock);
  auto it = pending.find(mid);
  if (it == pending.end()) return Sent::kUnknown;
  Sent kind = it->second.kind;
  samples.emplace_back(now_ms, now_ms - it->second.at_ms);
  if (samples.size() > kMaxSamples) samples.pop_front();
  pending.erase(it);
  return kind;
}

LinkRtt link_rtt_minute(int64_t now_ms) {
  std::vector<int64_t> values;
  LinkRtt r;
  {
    // Only the copying happens under the lock; sorting does not hold up a publisher.
    std::lock_guard<std::mutex> g(lock);
    forget_old(now_ms);
    for (const auto& s : samples) values.push_back(s.second);
    r.waiting = static_cast<int>(pending.size());
  }
  r.samples = static_cast<int>(values.size());
  r.p50_ms = percentile(values, 0.5);
  r.worst_ms = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  return r;
}

int64_t percentile(std::vector<int64_t> samples_ms, double p) {
  if (samples_ms.empty()) return 0;
  std::sort(samples_ms.begin(), samples_ms.end());
  // Four samples at 0.5 give rank 2, index 1; five give rank 3, index 2. A fraction of 0 gives
  // rank 0, which is taken as index 0.
  double rank = std::ceil(std::clamp(p, 0.0, 1.0) * static_cast<double>(samples_ms.size()));
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return samples_ms[std::min(index, samples_ms.size() - 1)];
}

void link_rtt_reset() {
  std::lock_guard<std::mutex> g(lock);
  pending.clear();
  samples.clear();
}
