// The CPU temperature read from the thermal zone file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sensors/heat.h"
#include "settings/settings.h"
#include "support.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class CpuTemperature : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(base.path());
    g_settings.thermal_file = base.file("temp");
  }
  support::TempDir base;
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
    support::write_file(base.file("temp"), c.content);
    EXPECT_EQ(heat_tem(), 0);
    EXPECT_FLOAT_EQ(temp_str, c.degrees);
    EXPECT_STREQ(temperature, c.text);
  }
}

TEST_F(CpuTemperature, LogsTheReadingAtDebugLevel) {
  support::write_file(base.file("temp"), "45200\n");
  heat_tem();
  std::vector<std::string> lines = support::log_lines(base.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith("[DEBUG] CPU 温度: 45.20°C"));
}

TEST_F(CpuTemperature, EmptyFileChangesNothing) {
  support::write_file(base.file("temp"), "45200\n");
  heat_tem();
  support::write_file(base.file("temp"), "");
  EXPECT_EQ(heat_tem(), 0);
  EXPECT_FLOAT_EQ(temp_str, 45.2f);
  EXPECT_STREQ(temperature, "45.20°C");
  EXPECT_EQ(support::log_lines(base.path()).size(), 1u);
}

TEST_F(CpuTemperature, UnreadableFileKeepsTheLastGoodText) {
  EXPECT_STREQ(temperature, "");
  g_settings.thermal_file = base.file("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(heat_tem(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "无法打开温度文件: No such file or directory\n");
  EXPECT_STREQ(temperature, "");  // nothing read yet

  g_settings.thermal_file = base.file("temp");
  support::write_file(base.file("temp"), "51300\n");
  ASSERT_EQ(heat_tem(), 0);
  g_settings.thermal_file = base.file("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(heat_tem(), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("无法打开温度文件"));
  EXPECT_FLOAT_EQ(temp_str, 51.3f);
  EXPECT_STREQ(temperature, "51.30°C");
}

}  // namespace
