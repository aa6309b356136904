// Reboots and renames wait for the worker thread, a few at most.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/worker.h"

namespace {

TEST(Worker, WithoutAWorkerAJobRunsAtOnceOnTheCaller) {
  std::thread::id ran_on;
  EXPECT_TRUE(worker_post([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Worker, JobsRunInOrderOffTheCallerAndAFifthWaitingOneIsRefused) {
  ASSERT_TRUE(worker_start());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  std::mutex lock;
  std::vector<int> order;
  std::thread::id ran_on;
  // The first job holds the worker, so that the next ones wait.
  ASSERT_TRUE(worker_post([&, gate] {
    ran_on = std::this_thread::get_id();
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(worker_post([&, i] {
      std::lock_guard<std::mutex> g(lock);
      order.push_back(i);
    })) << i;
  }
  bool ran_fifth = false;
  EXPECT_FALSE(worker_post([&] { ran_fifth = true; }));
  release.set_value();
  worker_stop();  // runs what waits
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(ran_fifth);
}

}  // namespace
