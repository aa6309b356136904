// What an update cut short by the end of the program leaves for the next start: the state says
// it failed and why, and its half-done files go; a trial stays as it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/settings.h"
#include "support.h"
#include "update/apply.h"
#include "update/state.h"

namespace {

class Recover : public ::testing::Test {
 protected:
  void SetUp() override { support::start_logging(base.path() + "/"); }
  UpdateState written(const std::string& step) {
    UpdateState s;
    s.step = step;
    s.version = "1.2.0";
    s.previous = "1.0.0";
    EXPECT_EQ(update_state_write(s), 0);
    std::filesystem::create_directories(base.file("update/download"));
    std::filesystem::create_directories(base.file("versions/1.2.0.part"));
    support::write_file(base.file("update/download/rcunit_1.2.0_x.deb.part"), "half");
    update_state_forget();
    update_recover();
    UpdateState after;
    EXPECT_TRUE(update_state_read(after));
    return after;
  }
  support::TempDir base;
};

TEST_F(Recover, AStepCutShortIsAFailure) {
  for (const char* step : {"downloading", "checking", "unpacking", "switching"}) {
    SCOPED_TRACE(step);
    UpdateState s = written(step);
    EXPECT_EQ(s.step, "done");
    EXPECT_EQ(s.result, "failed");
    EXPECT_EQ(s.reason, std::string("the program ended while ") + step);
    EXPECT_EQ(s.version, "1.2.0");
    EXPECT_EQ(s.previous, "1.0.0");
    EXPECT_FALSE(support::exists(base.file("update/download")));
    EXPECT_FALSE(support::exists(base.file("versions/1.2.0.part")));
  }
}

TEST_F(Recover, ATrialOrAnEndIsLeft) {
  for (const char* step : {"trial", "done"}) {
    SCOPED_TRACE(step);
    UpdateState s = written(step);
    EXPECT_EQ(s.step, step);
    EXPECT_EQ(s.result, "");
    EXPECT_TRUE(support::exists(base.file("update/download/rcunit_1.2.0_x.deb.part")));
  }
}

}  // namespace
