/*
 * Keeps the latest clock measurement per sender in one small vector behind a mutex; readers get a
 * copy, so they hold no lock while they use it.
 */
#include "messaging/sender_clock.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex lock;
std::vector<SenderClock> noted;

}  // namespace

void sender_clock_note(const std::string& sender, int64_t age_ms, bool epoch, int64_t now_ms) {
  std::lock_guard<std::mutex> g(lock);
  auto it = std::find_if(noted.begin(), noted.end(), [&](const SenderClock& s) { return s.sender == sender; });
  if (it == noted.end()) {
    // Updates stay in place, so position says nothing about age: the smallest at_ms picks the
    // entry to drop when a 17th sender comes.
    if (noted.size() >= kSendersNoted)
      noted.erase(std::min_element(noted.begin(), noted.end(),
                                   [](const SenderClock& a, const SenderClock& b) { return a.at_ms < b.at_ms; }));
    noted.push_back(SenderClock{sender, 0, false, 0});
    it = noted.end() - 1;
  }
  it->age_ms = age_ms;
  it->epoch = epoch;
  it->at_ms = now_ms;
}

std::vector<SenderClock> sender_clocks() {
  std::lock_guard<std::mutex> g(lock);
  return noted;
}

void sender_clock_reset() {
  std::lock_guard<std::mutex> g(lock);
  noted.clear();
}
