// The CPU temperature read from the thermal zone file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "sensors/heat.h"
#include "settings/settings.h"
#include "support.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Each test runs on a new fixture object, so it has its own empty directory. The "temp" file does
// not exist until the test writes it.
class CpuTemperature : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging goes to the same directory that log_lines() reads back, which lets a test count
    // exactly the lines its own readings produced.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    support::write_file(base.file("temp"), c.content);
    EXPECT_EQ(heat_tem(), 0);
    EXPECT_FLOAT_EQ(temp_str, c.degrees);
    EXPECT_STREQ(temperature, c.text);
  }
}

// A file that holds no number is a failed reading: the last good text stays for the report.
TEST_F(CpuTemperature, TextThatIsNotANumberKeepsTheLastGoodReading) {
  // The content is a std::string because one case starts with a NUL byte. A plain C string would
  // end there and turn that case into an empty file, which is no failure.
  struct Case {
    std::string content;
    const char* shown;  // in the line on the standard error
  } cases[] = {
      {"warm\n", "'warm\\x0a'"},
      {"\n", "'\\x0a'"},
      {"   \n", "'   \\x0a'"},
      {"nan\n", "'nan\\x0a'"},
      {"inf", "'inf'"},
      {std::string("\0" "45200", 6), "''"},
      {"\x1b[2J45200", "'\\x1b[2J45200'"},
      {"1e30\n", "'1e30\\x0a'"},  // too large for the report's text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A good reading comes first in each round, so that there is a value to keep and a change made
    // by the failed one would show.
    support::write_file(base.file("temp"), "45200\n");
    ASSERT_EQ(heat_tem(), 0);
    support::write_file(base.file("temp"), c.content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(heat_tem(), 1);
    // The whole line is compared: control bytes appear as \x and two hex digits, and the shown
    // text ends at a NUL.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "无法读取温度: " + base.file("temp") + " holds no temperature: " + c.shown + "\n");
    EXPECT_FLOAT_EQ(temp_str, 45.2f);
    EXPECT_STREQ(temperature, "45.20°C");
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and this one has none, so a
// plain open would hang the test instead of failing it.
TEST_F(CpuTemperature, AThermalFileThatIsAFifoIsAFailedReadingNotAWait) {
  ASSERT_EQ(mkfifo(base.file("fifo").c_str(), 0644), 0);
  g_settings.thermal_file = base.file("fifo");
  testing::internal::CaptureStderr();
  EXPECT_EQ(heat_tem(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "无法打开温度文件: not a regular file (a FIFO)\n");
  EXPECT_STREQ(temperature, "");
}

TEST_F(CpuTemperature, LogsTheReadingAtDebugLevel) {
  support::write_file(base.file("temp"), "45200\n");
  heat_tem();
  std::vector<std::string> lines = support::log_lines(base.path());
  // An assertion, not an expectation: with no line logged, lines[0] below would read past the end.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith("[DEBUG] CPU 温度: 45.20°C"));
}

TEST_F(CpuTemperature, EmptyFileChangesNothing) {
  support::write_file(base.file("temp"), "45200\n");
  heat_tem();
  support::write_file(base.file("temp"), "");
  // Zero bytes count as success, unlike a lone line break, which returns 1 as text without a
  // number.
  EXPECT_EQ(heat_tem(), 0);
  EXPECT_FLOAT_EQ(temp_str, 45.2f);
  EXPECT_STREQ(temperature, "45.20°C");
  // The one line belongs to the first reading; the empty file logs nothing.
  EXPECT_EQ(support::log_lines(base.path()).size(), 1u);
}

TEST_F(CpuTemperature, UnreadableFileKeepsTheLastGoodText) {
  // The text has to be blank before the failure, or the same check after it would prove nothing.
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
