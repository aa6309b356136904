#include "extras/pthrpoll.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// What the tasks saw, shared with the test thread. Tasks are plain functions, so this is global.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> seen;  // the argument of every finished task, in finishing order
  int running = 0;        // gated tasks now waiting at their gate
  std::set<int> open_gates;
};
Seen g;

template <typename Pred>
bool wait_board(Pred pred) {
  std::unique_lock<std::mutex> lock(g.m);
  return g.cv.wait_for(lock, kDeadline, [&] { return pred(); });
}

void record_task(void* arg) {
  std::lock_guard<std::mutex> lock(g.m);
  g.seen.push_back(*static_cast<int*>(arg));
  g.cv.notify_all();
}

// Waits until the gate named by its argument opens.
void gated_task(void* arg) {
  int gate = *static_cast<int*>(arg);
  std::unique_lock<std::mutex> lock(g.m);
  g.running++;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.open_gates.count(gate) > 0; });
  g.running--;
  g.seen.push_back(gate);
  g.cv.notify_all();
}

void open_gate(int gate) {
  std::lock_guard<std::mutex> lock(g.m);
  g.open_gates.insert(gate);
  g.cv.notify_all();
}

size_t seen_count() {
  std::lock_guard<std::mutex> lock(g.m);
  return g.seen.size();
}

struct Counts {
  int slots;
  int live;
  int queued;
  int shutdown;
};

Counts counts(thread_pool_t* pool) {
  pthread_mutex_lock(&pool->mutex);
  pthread_mutex_lock(&pool->queue.mutex);
  Counts c{pool->slots_used, pool->live_threads, pool->queue.count, pool->shutdown};
  pthread_mutex_unlock(&pool->queue.mutex);
  pthread_mutex_unlock(&pool->mutex);
  return c;
}

template <typename Pred>
bool wait_pool(thread_pool_t* pool, Pred pred) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(counts(pool))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred(counts(pool));
}

int threads_in_process() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

int submit(thread_pool_t* pool, task_fn fn, int value) { return thread_pool_add_task(pool, fn, &value); }

class ThreadPool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g.m);
    g.seen.clear();
    g.running = 0;
    g.open_gates.clear();
  }
};

TEST_F(ThreadPool, RefusesInvalidSizesWithEinval) {
  struct Case {
    int min, max;
  };
  for (Case c : {Case{0, 0}, Case{0, 4}, Case{2, 0}, Case{-1, 2}, Case{2, -1}, Case{3, 2}}) {
    errno = 0;
    EXPECT_EQ(thread_pool_init(c.min, c.max), nullptr) << c.min << "," << c.max;
    EXPECT_EQ(errno, EINVAL) << c.min << "," << c.max;
  }
}

TEST_F(ThreadPool, RefusesNullArguments) {
  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  int value = 1;
  EXPECT_EQ(thread_pool_add_task(nullptr, record_task, &value), -1);
  EXPECT_EQ(thread_pool_add_task(pool, nullptr, &value), -1);
  EXPECT_EQ(thread_pool_add_task(pool, record_task, nullptr), -1);
  thread_pool_destroy(pool);
  EXPECT_EQ(seen_count(), 0u);
}

TEST_F(ThreadPool, MinimumEqualToMaximumStartsThatManyAndNeverGrows) {
  thread_pool_t* pool = thread_pool_init(3, 3);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.live == 3; }));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(submit(pool, gated_task, 1), 0);
  ASSERT_TRUE(wait_board([] { return g.running == 3; }));
  Counts c = counts(pool);
  EXPECT_EQ(c.slots, 3);
  EXPECT_EQ(c.live, 3);
  EXPECT_EQ(c.queued, 7);
  open_gate(1);
  EXPECT_TRUE(wait_board([] { return g.seen.size() == 10; }));
  thread_pool_destroy(pool);
}

TEST_F(ThreadPool, RunsTasksInSubmissionOrder) {
  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(submit(pool, record_task, i), 0);
  ASSERT_TRUE(wait_board([] { return g.seen.size() == 8; }));
  EXPECT_EQ(g.seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  thread_pool_destroy(pool);
}

TEST_F(ThreadPool, EachTaskSeesItsOwnCopyOfTheInt) {
  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(submit(pool, gated_task, 99), 0);
  ASSERT_TRUE(wait_board([] { return g.running == 1; }));
  // Queued behind the gate, so the submitter changes its int before any of these run.
  int value = 0;
  for (; value < 5; ++value) ASSERT_EQ(thread_pool_add_task(pool, record_task, &value), 0);
  value = -1;
  open_gate(99);
  ASSERT_TRUE(wait_board([] { return g.seen.size() == 6; }));
  EXPECT_EQ(g.seen, (std::vector<int>{99, 0, 1, 2, 3, 4}));
  thread_pool_destroy(pool);
}

// Minimum 2, maximum 4: a backlog starts workers in slots 2 and 3, and no slot beyond them is
// ever used, not even once the extra two have retired.
TEST_F(ThreadPool, GrowsUnderBacklogToTheMaximumAndNeverBeyond) {
  thread_pool_t* pool = thread_pool_init(2, 4);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.slots == 2 && c.live == 2; }));

  for (int i = 0; i < 12; ++i) ASSERT_EQ(submit(pool, gated_task, 1), 0);
  ASSERT_TRUE(wait_board([] { return g.running == 4; }));
  EXPECT_EQ(counts(pool).slots, 4);
  EXPECT_EQ(counts(pool).live, 4);
  open_gate(1);
  ASSERT_TRUE(wait_board([] { return g.seen.size() == 12; }));

  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.live == 2; })) << "surplus workers did not retire";

  for (int i = 0; i < 12; ++i) ASSERT_EQ(submit(pool, gated_task, 2), 0);
  ASSERT_TRUE(wait_board([] { return g.running == 2; }));
  Counts c = counts(pool);
  EXPECT_EQ(c.slots, 4);
  EXPECT_EQ(c.live, 2);
  EXPECT_EQ(c.queued, 10);
  open_gate(2);
  EXPECT_TRUE(wait_board([] { return g.seen.size() == 24; }));
  EXPECT_EQ(counts(pool).slots, 4);
  thread_pool_destroy(pool);
}

TEST_F(ThreadPool, IdleSurplusRetiresToTheMinimumAndTheRestKeepWorking) {
  thread_pool_t* pool = thread_pool_init(1, 3);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(submit(pool, gated_task, 1), 0);
  ASSERT_TRUE(wait_board([] { return g.running == 3; }));
  open_gate(1);
  ASSERT_TRUE(wait_board([] { return g.seen.size() == 8; }));

  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.live == 1 && c.queued == 0; }));
  ASSERT_EQ(submit(pool, record_task, 7), 0);
  EXPECT_TRUE(wait_board([] { return g.seen.size() == 9 && g.seen.back() == 7; }));
  EXPECT_EQ(counts(pool).live, 1);
  thread_pool_destroy(pool);
}

// Both workers stay busy for longer than the reaper's pause while its notice waits in the queue:
// the reaper must not ask a second time, or both workers retire and, with every slot used,
// nothing would run the pool's tasks again.
TEST_F(ThreadPool, BusyWorkersAreNotAskedToRetireTwice) {
  thread_pool_t* pool = thread_pool_init(1, 2);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.live == 1; }));
  ASSERT_EQ(submit(pool, gated_task, 1), 0);
  ASSERT_TRUE(wait_board([] { return g.running == 1; }));
  ASSERT_EQ(submit(pool, gated_task, 2), 0);
  ASSERT_EQ(submit(pool, record_task, 3), 0);
  ASSERT_EQ(submit(pool, gated_task, 2), 0);  // backlog of 2 for 1 worker: the second starts
  ASSERT_TRUE(wait_board([] { return g.running == 2; }));
  ASSERT_EQ(counts(pool).slots, 2);

  open_gate(1);  // the first worker finishes, runs the quick task and blocks on the last one
  ASSERT_TRUE(wait_board([] { return g.running == 2 && g.seen.size() == 2; }));
  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.queued == 1; })) << "no retirement notice queued";
  std::this_thread::sleep_for(2500ms);  // two more passes of the reaper while both stay busy
  open_gate(2);
  ASSERT_TRUE(wait_board([] { return g.seen.size() == 4; }));

  ASSERT_TRUE(wait_pool(pool, [](Counts c) { return c.live <= 1 && c.queued == 0; }));
  EXPECT_EQ(counts(pool).live, 1);
  ASSERT_EQ(submit(pool, record_task, 4), 0);
  EXPECT_TRUE(wait_board([] { return g.seen.size() == 5; })) << "no worker left to run the task";
  thread_pool_destroy(pool);
}

thread_pool_t* g_pool = nullptr;  // the pool under destruction, for the tasks below
int g_late_result = 0;

bool shutdown_begun() { return counts(g_pool).shutdown == 1; }

// Holds its worker until destruction has begun, so that the tasks behind it are still queued then.
void wait_for_shutdown_task(void* arg) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!shutdown_begun() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  record_task(arg);
}

void submit_during_shutdown_task(void* arg) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!shutdown_begun() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  int value = 1000;
  g_late_result = thread_pool_add_task(g_pool, record_task, &value);
  record_task(arg);
}

TEST_F(ThreadPool, DestroyRunsEveryQueuedTaskAndEndsEveryThread) {
  std::thread([] {}).join();  // a sanitizer starts its own helper thread with the first thread
  int threads_before = threads_in_process();
  g_pool = thread_pool_init(2, 4);
  ASSERT_NE(g_pool, nullptr);
  ASSERT_EQ(submit(g_pool, wait_for_shutdown_task, -1), 0);
  ASSERT_EQ(submit(g_pool, wait_for_shutdown_task, -2), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(submit(g_pool, record_task, i), 0);
  int slots = counts(g_pool).slots;
  thread_pool_destroy(g_pool);
  g_pool = nullptr;

  EXPECT_GT(slots, 2) << "the backlog should have started extra workers to be joined";
  EXPECT_EQ(g.seen.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_NE(std::find(g.seen.begin(), g.seen.end(), i), g.seen.end()) << i;
  EXPECT_EQ(threads_in_process(), threads_before);
}

TEST_F(ThreadPool, SubmittingOnceDestructionHasBegunIsRefused) {
  g_pool = thread_pool_init(1, 1);
  ASSERT_NE(g_pool, nullptr);
  g_late_result = 0;
  ASSERT_EQ(submit(g_pool, submit_during_shutdown_task, 5), 0);
  thread_pool_destroy(g_pool);
  g_pool = nullptr;
  EXPECT_EQ(g_late_result, -1);
  EXPECT_EQ(g.seen, std::vector<int>{5});
}

}  // namespace
