// The CPU temperature read from the thermal zone file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sensors/heat.h"
#include "settings/settings.h"
#include "temp_base.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class CpuTemperature : public ::testing::Test {
 protected:
  void SetUp() override {
    heat_reset();
    g_settings = Settings{};
    g_settings.base_dir = base.dir();
    g_settings.thermal_file = base.path("temp");
    ASSERT_TRUE(base.start_log());
  }
  TempBase base;
};

TEST_F(CpuTemperature, ConvertsThousandthsToTheReportText) {
  struct Case {
    const char* content;
    float degrees;
    const char* text;
  } cases[] = {
      {"45200\n", 45.2f, "45.20°C"},
      {"-5000\n", -5.0f, "-5.00°C"},
      {"45678\n", 45.678f, "45.68°C"},
      {"45200", 45.2f, "45.20°C"},         // no line break
      {"38500 trailing\n", 38.5f, "38.50°C"},  // the leading number counts
      {"warm\n", 0.0f, "0.00°C"},          // not a number
      {"\n", 0.0f, "0.00°C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    base.write("temp", c.content);
    EXPECT_EQ(heat_tem(), 0);
    EXPECT_FLOAT_EQ(temp_str, c.degrees);
    EXPECT_STREQ(temperature, c.text);
  }
}

TEST_F(CpuTemperature, LogsTheReadingAtDebugLevel) {
  base.write("temp", "45200\n");
  heat_tem();
  std::vector<std::string> lines = base.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith("[DEBUG] CPU 温度: 45.20°C"));
}

TEST_F(CpuTemperature, EmptyFileChangesNothing) {
  base.write("temp", "45200\n");
  heat_tem();
  base.write("temp", "");
  EXPECT_EQ(heat_tem(), 0);
  EXPECT_FLOAT_EQ(temp_str, 45.2f);
  EXPECT_STREQ(temperature, "45.20°C");
  EXPECT_EQ(base.log_lines().size(), 1u);
}

TEST_F(CpuTemperature, UnreadableFileKeepsTheLastGoodText) {
  EXPECT_STREQ(temperature, "");
  g_settings.thermal_file = base.path("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(heat_tem(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "无法打开温度文件: No such file or directory\n");
  EXPECT_STREQ(temperature, "");  // nothing read yet

  g_settings.thermal_file = base.path("temp");
  base.write("temp", "51300\n");
  ASSERT_EQ(heat_tem(), 0);
  g_settings.thermal_file = base.path("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(heat_tem(), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("无法打开温度文件"));
  EXPECT_FLOAT_EQ(temp_str, 51.3f);
  EXPECT_STREQ(temperature, "51.30°C");
}

}  // namespace
