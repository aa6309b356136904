/*
 * Judges a command's stamp by arithmetic on the numbers passed in, and its sequence number against
 * a per-sender record kept between calls. order_judge reaches that record through sender_of, which
 * creates or evicts as it looks up, so even a repeat counts as use. No lock is taken here: calls
 * must not overlap.
 */
#include "messaging/freshness.h"

#include <cstring>
#include <map>

namespace {

constexpr int64_t kSeqRange = int64_t{1} << 31;
// Senders are named by outside text: keep the records bounded whatever arrives.
constexpr size_t kMaxSenders = 256;

struct Sender {
  bool has_seq = false;
  int64_t last_seq = 0;
  int64_t last_seen = 0;  // for eviction
};

std::map<std::string, Sender> senders;
int64_t use_counter = 0;

Sender& sender_of(const std::string& name) {
  auto it = senders.find(name);
  if (it == senders.end()) {
    // Evicts before inserting, so the map never exceeds kMaxSenders.
    if (senders.size() >= kMaxSenders) {
      auto oldest = senders.begin();
      for (auto s = senders.begin(); s != senders.end(); ++s) {
        if (s->second.last_seen < oldest->second.last_seen) oldest = s;
      }
      senders.erase(oldest);
    }
    it = senders.emplace(name, Sender{}).first;
  }
  it->second.last_seen = ++use_counter;
  return it->second;
}

}  // namespace

Freshness freshness_judge(const Stamp& s, int64_t now_ms, int64_t tolerance_ms, int64_t& age_ms) {
  age_ms = now_ms - s.ts_ms;
  if (s.has_epoch && !s.epoch_current) return Freshness::kOtherEpoch;
  if (age_ms < -tolerance_ms) return s.has_epoch ? Freshness::kAhead : Freshness::kNotSynchronised;
  // With a ttl of 1000 and a tolerance of 200, ages -200 to 1200 are fresh and 1201 is stale;
  // without an epoch, 61201 is kNotSynchronised.
  if (age_ms <= s.ttl_ms + tolerance_ms) return Freshness::kFresh;
  if (!s.has_epoch && age_ms > kUnsynchronisedMs + s.ttl_ms + tolerance_ms) return Freshness::kNotSynchronised;
  return Freshness::kStale;
}

Order order_judge(const std::string& name, int64_t seq, int64_t& last) {
  Sender& s = sender_of(name);
  last = s.last_seq;
  if (!s.has_seq || seq > s.last_seq) {
    s.has_seq = true;
    s.last_seq = seq;
    return Order::kInOrder;
  }
  // The limit is 2^30: after 2000000000, seq 5 restarts the sender; after 100, it is a repeat.
  if (s.last_seq - seq > kSeqRange / 2) {
    s.last_seq = seq;
    return Order::kRestarted;
  }
  return Order::kRepeat;
}

std::string driver_name_problem(const char* name) {
  size_t n = strlen(name);
  if (n == 0) return "is empty";
  if (n > 64) return "is longer than 64 bytes";
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, UTF-8 bytes would compare below 0x20 without this cast.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  return "";
}

void freshness_reset() {
  senders.clear();
  use_counter = 0;
}

size_t freshness_senders() { return senders.size(); }
