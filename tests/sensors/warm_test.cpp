// The low-voltage alarm: its levels, the buzzer switch, the idle rule and the actuation lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "actuation/alarm.h"
#include "actuation/device_exit.h"
#include "actuation/gpio_common.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "sensors/warm.h"
#include "settings/settings.h"
#include "support.h"

namespace {

using Journal = std::vector<std::string>;

const char* kWarning = "电压警告";
const char* kBatteryChange = "换电警告";

class VoltageAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(base.path());
    static const int outputs[] = {16, 20, 22, -1};
    init_gpioWPi(outputs);
    alarm_configure(11.1, 10.5);
    gPwmCount = 5;
  }
  void preset(int level) {
    for (int pin : {16, 20, 22}) digitalWrite(pin, level);
    sim::journal_enable(true);
    sim::journal_clear();
  }
  int level(int pin) { return sim::pin(pin).level; }
  Journal writes() { return sim::journal_of({"digitalWrite"}); }
  int warnings(const char* text) { return support::log_count(base.path(), "WARN", text); }

  support::TempDir base;
};

TEST_F(VoltageAlarm, LevelsFromTheWarningAndBatteryChangeVoltages) {
  constexpr int kKept = -1;
  struct Case {
    float volts;
    bool buzzer;
    int pin16, pin20, pin22;
    Journal writes;
    const char* warn;  // the warn line, or none
  } cases[] = {
      {11.5f, true, 0, 0, 0, {"digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(16,0)"}, nullptr},
      {11.1f, true, 0, 0, 0, {"digitalWrite(20,0)", "digitalWrite(22,0)", "digitalWrite(16,0)"}, nullptr},
      {10.8f, true, 1, 0, 0, {"digitalWrite(16,1)", "digitalWrite(20,0)", "digitalWrite(22,0)"}, kWarning},
      {10.5f, true, 1, 0, 0, {"digitalWrite(16,1)", "digitalWrite(20,0)", "digitalWrite(22,0)"}, kWarning},
      {10.0f, true, 1, 1, 1, {"digitalWrite(20,1)", "digitalWrite(22,1)", "digitalWrite(16,1)"}, kBatteryChange},
      {10.0f, false, 1, 1, kKept, {"digitalWrite(20,1)", "digitalWrite(16,1)"}, kBatteryChange},
  };
  // From both resting states, so that a pin left alone shows.
  for (int start : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.volts) + " V, buzzer " + (c.buzzer ? "on" : "off") + ", pins at " +
                   std::to_string(start));
      alarm_buzzer_set(c.buzzer);
      preset(start);
      int warned = warnings(kWarning), changed = warnings(kBatteryChange);
      EXPECT_EQ(alarm_control(c.volts), 0);
      EXPECT_EQ(level(16), c.pin16);
      EXPECT_EQ(level(20), c.pin20);
      EXPECT_EQ(level(22), c.pin22 == kKept ? start : c.pin22);
      EXPECT_EQ(writes(), c.writes);
      EXPECT_EQ(warnings(kWarning) - warned, c.warn == kWarning ? 1 : 0);
      EXPECT_EQ(warnings(kBatteryChange) - changed, c.warn == kBatteryChange ? 1 : 0);
    }
  }
}

TEST_F(VoltageAlarm, JudgesOnlyWhileTheUnitIsIdle) {
  alarm_buzzer_set(true);
  struct Case {
    int count;
    bool judged;
  } cases[] = {{0, false}, {4, false}, {5, true}, {6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    preset(0);
    gPwmCount = c.count;
    EXPECT_EQ(alarm_control(10.0f), 0);
    EXPECT_EQ(writes().empty(), !c.judged);
    EXPECT_EQ(level(20), c.judged ? 1 : 0);
    EXPECT_EQ(gPwmCount.load(), c.count);  // read, never changed
  }
  EXPECT_EQ(warnings(kBatteryChange), 2);
}

TEST_F(VoltageAlarm, ThresholdsInTheWrongOrderGoStraightToBatteryChange) {
  alarm_configure(10.5, 11.1);
  alarm_buzzer_set(true);
  struct Case {
    float volts;
    int pin16, pin20;
  } cases[] = {{11.5f, 0, 0}, {11.0f, 0, 0}, {10.5f, 0, 0}, {10.4f, 1, 1}, {9.0f, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    preset(0);
    alarm_control(c.volts);
    EXPECT_EQ(level(16), c.pin16);
    EXPECT_EQ(level(20), c.pin20);
  }
  EXPECT_EQ(warnings(kWarning), 0);
  EXPECT_EQ(warnings(kBatteryChange), 2);
}

TEST_F(VoltageAlarm, NoConfigurationMeansNoAlarmForAnyNonNegativeReading) {
  alarm_configure(0.0, 0.0);
  preset(1);
  alarm_control(0.0f);
  EXPECT_EQ(level(16), 0);
  EXPECT_EQ(level(20), 0);
  EXPECT_EQ(level(22), 0);
  EXPECT_EQ(warnings(kWarning) + warnings(kBatteryChange), 0);
}

TEST_F(VoltageAlarm, NotANumberChangesNothing) {
  preset(1);
  EXPECT_EQ(alarm_control(std::nanf("")), 0);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(warnings(kWarning) + warnings(kBatteryChange), 0);
}

TEST_F(VoltageAlarm, SwitchesTakeOnlyZeroAndOne) {
  alarm_buzzer_set(true);
  for (int other : {2, -1}) {
    preset(0);
    EXPECT_EQ(alarm_low(other), other);
    EXPECT_EQ(alarm_highest(other), other);
    EXPECT_TRUE(writes().empty());
  }
  preset(0);
  EXPECT_EQ(alarm_low(1), 1);
  EXPECT_EQ(alarm_highest(1), 1);
  EXPECT_EQ(writes(), (Journal{"digitalWrite(16,1)", "digitalWrite(20,1)", "digitalWrite(22,1)"}));
  EXPECT_EQ(alarm_highest(0), 0);
  EXPECT_EQ(alarm_low(0), 0);
  EXPECT_EQ(level(16) + level(20) + level(22), 0);
}

TEST_F(VoltageAlarm, WritesUnderTheActuationLock) {
  alarm_buzzer_set(true);
  preset(0);
  std::thread report;
  {
    std::lock_guard<std::mutex> held(actuation_mutex);
    report = std::thread([] { alarm_control(10.0f); });
    // Never true while the lock is held; a generous window for an unlocked write to show.
    EXPECT_FALSE(support::wait_until([&] { return !writes().empty(); }, std::chrono::milliseconds(300)));
  }
  report.join();
  EXPECT_EQ(level(20), 1);
  EXPECT_EQ(level(22), 1);
  EXPECT_EQ(level(16), 1);
}

}  // namespace
