// The main of every test program: GoogleTest's, with the process state reset before each test,
// and a test that leaves a thread of its own running reported as a failure of the program.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "camera/opensh.h"
#include "support.h"

namespace {

class FreshState : public ::testing::EmptyTestEventListener {
  // Runs before the test's fixture is made, so that its constructor and SetUp start fresh.
  void OnTestStart(const ::testing::TestInfo&) override { support::reset_process_state(); }
};

std::set<std::string> threads() {
  std::set<std::string> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  closedir(d);
  return ids;
}

// Threads the test started that still run once its fixture is gone and the process state reset.
// GoogleTest has reported the test by then, so the leak fails the program instead: ctest runs one
// test per program.
class NoThreadLeft : public ::testing::EmptyTestEventListener {
 public:
  bool leaked() const { return leaked_; }

 private:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = threads(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    support::reset_process_state();
    std::set<std::string> left;
    bool none = support::wait_until([&] {
      left.clear();
      for (const std::string& id : threads())
        if (!before_.count(id)) left.insert(id);
      return left.empty();
    }, std::chrono::seconds(10));
    if (none) return;
    fprintf(stderr, "%s.%s left %zu thread(s) running\n", test.test_suite_name(), test.name(), left.size());
    leaked_ = true;
  }
  std::set<std::string> before_;
  bool leaked_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new FreshState);
  NoThreadLeft* no_thread_left = nullptr;
// ThreadSanitizer starts a helper thread of its own with the first thread.
#if !defined(__SANITIZE_THREAD__) && !defined(RCUNIT_TEST_LIFETIME_THREADS)
  no_thread_left = new NoThreadLeft;
  listeners.Append(no_thread_left);  // owned by the listeners from here on
#endif
  int result = RUN_ALL_TESTS();
  // A camera reload a test asked for runs on a detached thread that reads the settings: let it
  // end before the process destroys them.
  support::wait_until([] { return !refresh_cam_pending(); }, std::chrono::seconds(30));
  if (result == 0 && no_thread_left && no_thread_left->leaked()) result = 1;
  return result;
}
