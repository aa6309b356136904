#include "messaging/worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "logging/log.h"

namespace {

constexpr size_t kMaxWaiting = 4;

std::mutex lock;
std::condition_variable wake;
std::deque<std::function<void()>> jobs;
bool running = false;
bool stopping = false;
pthread_t thread;

void* worker(void*) {
  std::unique_lock<std::mutex> g(lock);
  for (;;) {
    wake.wait(g, [] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return nullptr;
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    g.unlock();
    job();
    g.lock();
  }
}

}  // namespace

bool worker_post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (running) {
      if (jobs.size() >= kMaxWaiting) return false;
      jobs.push_back(std::move(job));
      wake.notify_one();
      return true;
    }
  }
  job();
  return true;
}

bool worker_start() {
  std::lock_guard<std::mutex> g(lock);
  if (running) return true;
  stopping = false;
  if (pthread_create(&thread, nullptr, worker, nullptr) != 0) {
    my_zlog_error("Failed to create the worker thread");
    return false;
  }
  running = true;
  return true;
}

void worker_stop() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!running) return;
    stopping = true;
    wake.notify_one();
  }
  pthread_join(thread, nullptr);
  std::lock_guard<std::mutex> g(lock);
  running = false;
}
