// The worker thread that the reboots, the camera reloads and the commands wait for.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/worker_thread.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

// A command-like job: which output it is for, and which one it is.
struct Job {
  int target = 0;
  int id = 0;
};

std::mutex ran_lock;
std::vector<int> ran;             // the ids, in the order they ran
std::thread::id ran_on;           // the thread the last one ran on
std::shared_future<void> gate;    // a job with id 0 waits for it
std::promise<void>* started = nullptr;  // set by the job with id 0

void record(Job& job) {
  if (job.id == 0) {
    if (started) started->set_value();
    gate.wait();
  }
  std::lock_guard<std::mutex> g(ran_lock);
  ran.push_back(job.id);
  ran_on = std::this_thread::get_id();
}

std::vector<int> ran_so_far() {
  std::lock_guard<std::mutex> g(ran_lock);
  return ran;
}

using Posted = WorkerThread<Job>::Posted;

class Worker : public ::testing::Test {
 protected:
  Worker() {
    ran.clear();
    gate = release.get_future().share();
  }
  ~Worker() override {
    open_gate();
    thread.stop();
    started = nullptr;
  }
  void open_gate() {
    if (!opened) release.set_value();
    opened = true;
  }
  // Starts a job that holds the thread until the gate opens; returns once it runs.
  void occupy() {
    std::promise<void> running;
    started = &running;
    ASSERT_EQ(thread.post(Job{0, 0}), Posted::kQueued);
    running.get_future().wait();
    started = nullptr;
  }
  std::promise<void> release;
  bool opened = false;
  WorkerThread<Job> thread{record, 2};
};

TEST_F(Worker, WithoutAThreadNothingIsTakenAndTheJobStaysTheCallers) {
  WorkerThread<std::function<void()>> idle([](std::function<void()>& job) { job(); }, 4);
  bool called = false;
  std::function<void()> job = [&] { called = true; };
  EXPECT_EQ(idle.post(std::move(job)), WorkerThread<std::function<void()>>::Posted::kNotRunning);
  ASSERT_TRUE(job) << "a refused job is not moved from";
  job();
  EXPECT_TRUE(called);
  EXPECT_FALSE(idle.claim());
  EXPECT_FALSE(idle.busy());
}

TEST_F(Worker, JobsRunInOrderOffTheCallerAndOneBeyondTheCapacityIsRefused) {
  ASSERT_EQ(thread.start(), 0);
  EXPECT_EQ(thread.start(), 0) << "a second start keeps the running thread";
  occupy();
  EXPECT_TRUE(thread.busy());
  EXPECT_EQ(thread.post(Job{1, 1}), Posted::kQueued);
  EXPECT_EQ(thread.post(Job{2, 2}), Posted::kQueued);
  Job third{3, 3};
  EXPECT_EQ(thread.post(std::move(third)), Posted::kFull);
  EXPECT_EQ(thread.waiting(), 2u);
  open_gate();
  ASSERT_TRUE(support::wait_until([] { return ran_so_far().size() == 3; }));
  EXPECT_EQ(ran_so_far(), (std::vector<int>{0, 1, 2}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(support::wait_until([&] { return !thread.busy(); }));
}

TEST_F(Worker, ANewerJobForTheSameTargetTakesTheOlderOnesPlaceAtTheEnd) {
  ASSERT_EQ(thread.start(), 0);
  occupy();
  Job superseded;
  auto for_target = [](int target) { return [target](const Job& waiting) { return waiting.target == target; }; };
  EXPECT_EQ(thread.post(Job{1, 1}, for_target(1), superseded), Posted::kQueued);
  EXPECT_EQ(thread.post(Job{2, 2}, for_target(2), superseded), Posted::kQueued);
  // Full, yet a job that supersedes one is taken: the count does not grow.
  EXPECT_EQ(thread.post(Job{1, 3}, for_target(1), superseded), Posted::kSuperseded);
  EXPECT_EQ(superseded.id, 1);
  EXPECT_EQ(thread.post(Job{4, 4}, for_target(4), superseded), Posted::kFull);
  EXPECT_EQ(thread.waiting(), 2u);
  open_gate();
  ASSERT_TRUE(support::wait_until([] { return ran_so_far().size() == 3; }));
  EXPECT_EQ(ran_so_far(), (std::vector<int>{0, 2, 3}));
}

TEST_F(Worker, TheQuickPathIsTheCallersOnlyWhenNothingRunsOrWaits) {
  EXPECT_FALSE(thread.claim()) << "not started";
  ASSERT_EQ(thread.start(), 0);
  ASSERT_TRUE(thread.claim());
  EXPECT_FALSE(thread.claim()) << "one claim at a time";
  EXPECT_TRUE(thread.busy());
  // What arrives meanwhile waits for the claim's end, not beside it.
  EXPECT_EQ(thread.post(Job{1, 1}), Posted::kQueued);
  EXPECT_EQ(ran_so_far(), std::vector<int>{});
  thread.release();
  ASSERT_TRUE(support::wait_until([] { return ran_so_far().size() == 1; }));

  occupy();
  EXPECT_FALSE(thread.claim()) << "a job runs on the thread";
  open_gate();
  ASSERT_TRUE(support::wait_until([&] { return !thread.busy(); }));
  thread.hold(true);
  EXPECT_FALSE(thread.claim()) << "held";
  thread.hold(false);
  EXPECT_TRUE(thread.claim());
  thread.release();
}

TEST_F(Worker, AHeldThreadStartsNothingAndWhatWaitsCanBeTakenAway) {
  ASSERT_EQ(thread.start(), 0);
  thread.hold(true);
  EXPECT_EQ(thread.post(Job{1, 1}), Posted::kQueued);
  EXPECT_EQ(thread.post(Job{2, 2}), Posted::kQueued);
  EXPECT_FALSE(thread.claim()) << "jobs wait";
  std::deque<Job> taken = thread.take_waiting();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].id, 1);
  EXPECT_EQ(taken[1].id, 2);
  EXPECT_EQ(thread.waiting(), 0u);
  EXPECT_FALSE(thread.busy());
  thread.hold(false);
  EXPECT_EQ(thread.post(Job{3, 3}), Posted::kQueued);
  ASSERT_TRUE(support::wait_until([] { return ran_so_far().size() == 1; }));
  EXPECT_EQ(ran_so_far(), std::vector<int>{3});
}

TEST_F(Worker, StopRunsWhatWaitsEvenWhenHeldAndLaterPostsAreRefused) {
  ASSERT_EQ(thread.start(), 0);
  thread.hold(true);
  EXPECT_EQ(thread.post(Job{1, 1}), Posted::kQueued);
  EXPECT_EQ(thread.post(Job{2, 2}), Posted::kQueued);
  thread.stop();
  EXPECT_EQ(ran_so_far(), (std::vector<int>{1, 2}));
  EXPECT_EQ(thread.post(Job{3, 3}), Posted::kNotRunning);
  EXPECT_FALSE(thread.claim());
  thread.stop();  // again: nothing

  // Started again, it runs jobs as before and is no longer held.
  ASSERT_EQ(thread.start(), 0);
  EXPECT_EQ(thread.post(Job{4, 4}), Posted::kQueued);
  ASSERT_TRUE(support::wait_until([] { return ran_so_far().size() == 3; }));
  EXPECT_EQ(ran_so_far().back(), 4);
}

// The stop signals belong to the thread that waits for them: the worker takes none, and the
// caller's own mask is as it was.
TEST(WorkerSignals, TheThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::promise<sigset_t> seen;
  WorkerThread<std::function<void()>> thread([](std::function<void()>& job) { job(); }, 1);
  ASSERT_EQ(thread.start(), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  ASSERT_EQ(thread.post([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    seen.set_value(mask);
  }), WorkerThread<std::function<void()>>::Posted::kQueued);
  sigset_t mask = seen.get_future().get();
  thread.stop();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) {
    EXPECT_TRUE(sigismember(&mask, sig)) << sig;
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
}

}  // namespace
