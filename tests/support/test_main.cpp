// The main of every test program: GoogleTest's, with the process state reset before each test.
#include <gtest/gtest.h>

#include <chrono>

#include "camera/opensh.h"
#include "support.h"

namespace {

class FreshState : public ::testing::EmptyTestEventListener {
  // Runs before the test's fixture is made, so that its constructor and SetUp start fresh.
  void OnTestStart(const ::testing::TestInfo&) override { support::reset_process_state(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
  int result = RUN_ALL_TESTS();
  // A camera reload a test asked for runs on a detached thread that reads the settings: let it
  // end before the process destroys them.
  support::wait_until([] { return !refresh_cam_pending(); }, std::chrono::seconds(30));
  return result;
}
