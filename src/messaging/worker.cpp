/*
 * Runs slow jobs on a background thread with a bounded queue. worker() builds the object at first
 * use, worker_start launches its thread, and worker_post returns false only when the queue is
 * full.
 */
#include "messaging/worker.h"

#include "base/worker_thread.h"
#include "logging/log.h"

namespace {

// The busy reply in requests.cpp spells out this 4; change both together.
constexpr size_t kMaxWaiting = 4;

using Job = std::function<void()>;

void run_job(Job& job) { job(); }

WorkerThread<Job>& worker() {
  // Never destroyed: the thread may still wait for jobs when the process ends.
  static auto* w = new WorkerThread<Job>(run_job, kMaxWaiting);
  return *w;
}

}  // namespace

bool worker_post(std::function<void()> job) {
  switch (worker().post(std::move(job))) {
    case WorkerThread<Job>::Posted::kQueued:
    case WorkerThread<Job>::Posted::kSuperseded:
      return true;
    case WorkerThread<Job>::Posted::kFull:
      return false;
    case WorkerThread<Job>::Posted::kNotRunning:
      break;
  }
  job();
  return true;
}

bool worker_start() {
  if (worker().start() != 0) {
    my_zlog_error("Failed to create the worker thread");
    return false;
  }
  return true;
}

void worker_stop() { worker().stop(); }
