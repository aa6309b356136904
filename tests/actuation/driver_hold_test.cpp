// One driver at a time: who holds the unit, for how long, and who is refused.
#include <gtest/gtest.h>

#include "actuation/driver_hold.h"

namespace {

// In milliseconds: a hold runs out once this much time has passed since the holder's last admitted
// command.
constexpr int64_t kHold = 2000;

TEST(DriverHold, TheFirstNamedDriverHoldsUntilItFallsSilent) {
  // The steps share one hold and must run in this order. Alice's command at 2000 renews her hold
  // until 4000, so bob is refused at 3999 and admitted at 4000.
  struct Step {
    const char* driver;
    int64_t at;
    bool required;
    bool admitted;
    const char* why;
  } steps[] = {
      {"", 0, false, true, ""},                                   // no hold: as before
      {"", 0, true, false, "a driver is required (driver_required) and the command names none"},
      {"alice", 100, false, true, ""},
      {"bob", 200, false, false, "the unit is held by driver alice"},
      {"", 300, false, false, "the unit is held by driver alice"},
      {"alice", 2000, false, true, ""},                           // renews
      {"bob", 3999, false, false, "the unit is held by driver alice"},
      {"bob", 4000, false, true, ""},                             // 2 s after alice's last
      {"alice", 4100, false, false, "the unit is held by driver bob"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.driver) + " at " + std::to_string(s.at));
    std::string why;
    bool changed = false;
    EXPECT_EQ(driver_hold_admit(s.driver, s.at, kHold, s.required, why, changed), s.admitted);
    EXPECT_EQ(why, s.why);
  }
  // Bob was admitted at 4000, so he holds until 6000. Alice's refused command at 4100 neither took
  // the hold nor extended it.
  EXPECT_EQ(driver_holder(4100, kHold), "bob");
  EXPECT_EQ(driver_holder(6100, kHold), "");
}

TEST(DriverHold, OnlyTheHolderReleases) {
  std::string why, holder;
  bool changed = false;
  EXPECT_EQ(driver_release("alice", 0, kHold, holder), HoldRelease::kNotHeld);
  ASSERT_TRUE(driver_hold_admit("alice", 0, kHold, false, why, changed));
  EXPECT_TRUE(changed);
  // A refused release hands back the name of the real holder and leaves the hold as it was, so
  // alice can still release it next.
  EXPECT_EQ(driver_release("bob", 10, kHold, holder), HoldRelease::kOtherHolder);
  EXPECT_EQ(holder, "alice");
  EXPECT_EQ(driver_release("alice", 20, kHold, holder), HoldRelease::kReleased);
  // Only 30 ms after alice's command, well inside her 2000 ms, so bob gets in because of the
  // release and not by waiting.
  EXPECT_TRUE(driver_hold_admit("bob", 30, kHold, false, why, changed));  // handed over at once
  EXPECT_TRUE(changed);
}

}  // namespace
