// One thread that runs jobs one at a time, in the order they were posted, off the poster's
// thread; at most `capacity` jobs wait. The jobs are plain values (a command, a function), run
// by one function fixed at construction, so that a post costs a lock and a move and no
// allocation of ours.
//
// Besides the plain post, what a queue of commands needs: a post that supersedes an older
// waiting job (the caller says which), a quick path on which the caller runs the job itself
// when nothing runs and nothing waits (claim, then release), a hold of the thread (tests), and
// taking away what waits.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <typename Job>
class WorkerThread {
 public:
  using Run = void (*)(Job& job);
  enum class Posted {
    kQueued,      // it waits for the thread
    kSuperseded,  // it waits, in the place of an older job that is handed back
    kFull,        // refused: `capacity` jobs wait already
    kNotRunning,  // refused: the thread was not started, or is stopping
  };

  WorkerThread(Run run, size_t capacity) : run_(run), capacity_(capacity) {}
  // A thread still running is stopped (what waits runs first).
  ~WorkerThread() { stop(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread with every signal blocked: the stop signals belong to the thread that
  // waits for them. 0 when it runs (also when it ran already); otherwise pthread_create's error
  // number, and a later start tries again.
  int start() {
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return 0;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    int error = pthread_create(&thread_, nullptr, entry, this);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (error != 0) return error;
    running_ = true;
    stopping_ = false;
    return 0;
  }

  // Runs what waits (a hold no longer counts), then ends the thread and joins it. Posts made
  // meanwhile are refused (kNotRunning). Nothing when the thread does not run. Not from a job.
  void stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!running_ || stopping_) return;
      stopping_ = true;
      wake_.notify_one();
    }
    pthread_join(thread_, nullptr);
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    stopping_ = false;
    held_ = false;
  }

  // Queues the job for the thread. It is moved from only when it is queued: a refused job is
  // still the caller's, to run or to report.
  Posted post(Job&& job) {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ || stopping_) return Posted::kNotRunning;
    if (jobs_.size() >= capacity_) return Posted::kFull;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return Posted::kQueued;
  }

  // As post, but the oldest waiting job for which supersedes(waiting) is true leaves the queue
  // into `superseded` (kSuperseded), and the new one waits at the end, as the newest.
  template <typename Supersedes>
  Posted post(Job&& job, Supersedes&& supersedes, Job& superseded) {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ || stopping_) return Posted::kNotRunning;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (!supersedes(static_cast<const Job&>(*it))) continue;
      superseded = std::move(*it);
      jobs_.erase(it);
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return Posted::kSuperseded;
    }
    if (jobs_.size() >= capacity_) return Posted::kFull;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return Posted::kQueued;
  }

  // The quick path: true when the thread runs, is not held, and no job runs or waits; the
  // caller then runs its job itself, and nothing else runs until it calls release().
  bool claim() {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ || stopping_ || held_ || active_ || !jobs_.empty()) return false;
    active_ = true;
    return true;
  }
  // Ends what claim began; the thread takes what arrived meanwhile.
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    active_ = false;
    if (!jobs_.empty()) wake_.notify_one();
  }

  // While held, the thread starts no job and claim refuses (tests).
  void hold(bool held) {
    std::lock_guard<std::mutex> g(lock_);
    held_ = held;
    wake_.notify_one();
  }

  // The waiting jobs, oldest first; none waits afterwards.
  std::deque<Job> take_waiting() {
    std::deque<Job> taken;
    std::lock_guard<std::mutex> g(lock_);
    taken.swap(jobs_);
    return taken;
  }

  size_t waiting() const {
    std::lock_guard<std::mutex> g(lock_);
    return jobs_.size();
  }
  // A job runs (on the thread or on a caller that claimed) or waits.
  bool busy() const {
    std::lock_guard<std::mutex> g(lock_);
    return active_ || !jobs_.empty();
  }

 private:
  static void* entry(void* self) {
    static_cast<WorkerThread*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    auto ready = [this] { return !active_ && !jobs_.empty() && (!held_ || stopping_); };
    for (;;) {
      wake_.wait(g, [&] { return ready() || (stopping_ && jobs_.empty()); });
      if (!ready()) return;
      {
        // Whatever the job holds is let go before the lock is taken again.
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        active_ = true;
        g.unlock();
        run_(job);
      }
      g.lock();
      active_ = false;
    }
  }

  const Run run_;
  const size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  bool held_ = false;
  bool active_ = false;  // a job runs, on the thread or on a caller that claimed
  pthread_t thread_{};
};
