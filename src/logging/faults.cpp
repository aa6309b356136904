/*
 * Keeps the newest faults in a queue that one mutex guards; readers get a copy.
 */
#include "logging/faults.h"

#include <deque>
#include <mutex>

namespace {

std::mutex lock;
std::deque<Fault> ring;

}  // namespace

void faults_note(int level, const char* text, size_t length, std::chrono::system_clock::time_point at) {
  Fault f;
  f.level = level;
  f.at = at;
  f.text.assign(text, length < kFaultTextBytes ? length : kFaultTextBytes);
  // Taken only after the text is copied, which keeps the locked part short.
  std::lock_guard<std::mutex> g(lock);
  ring.push_back(std::move(f));
  // Each call adds one entry, so removing one restores the bound.
  if (ring.size() > kFaultsKept) ring.pop_front();
}

std::vector<Fault> faults_kept() {
  std::lock_guard<std::mutex> g(lock);
  return std::vector<Fault>(ring.begin(), ring.end());
}

void faults_reset() {
  std::lock_guard<std::mutex> g(lock);
  ring.clear();
}
