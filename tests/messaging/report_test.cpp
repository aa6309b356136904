/*
 * Builds the telemetry report from known inputs and compares its JSON text exactly, or parses it
 * back. The fixture puts the thermal and version files in a temporary directory and sets the
 * shared address buffer; each test then names the topics, since the report's ID comes from them.
 * The temperature passes through state that heat_tem updates, so it has to be read before the
 * report is built. The last test takes voltage and current from the simulated power monitor and
 * finds the report in the log.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "board/gpio.h"
#include "board/sim.h"
#include "board/sim_ina226.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/mqtt.h"
#include "messaging/report.h"
#include "sensors/INA226.h"
#include "sensors/heat.h"
#include "settings/settings.h"
#include "supervision/thread_main.h"
#include "support.h"

namespace {

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir.path());
    g_settings.thermal_file = dir.file("thermal");
    // In thousandths of a degree: 45200 is reported as 45.20.
    support::write_file(dir.file("thermal"), "45200\n");
    support::write_file(dir.file("version.conf"), "1.0.0\n");
    snprintf(ip_address, sizeof ip_address, "%s", "10.0.0.7");
  }
  // Runs before the fixture's members are destroyed, so the log is closed while its directory
  // still exists.
  void TearDown() override { my_log_close(); }
  // The temperature is read as the telemetry loop reads it, just before the report.
  std::string text(float v, float a) {
    heat_tem();
    // The caller owns the returned buffer and frees it once copied. A null result becomes an empty
    // string, which fails the comparison instead of crashing.
    char* t = report_text(v, a);
    std::string s = t ? t : "";
    free(t);
    return s;
  }
  support::TempDir dir;
};

TEST_F(Report, IsTheExactTextForAState) {
  topics_name("00000000000000");
  EXPECT_EQ(text(12.3f, -0.5f),
            R"({"body":{"ip":"10.0.0.7","ID":"app2dev/00000000000000","V:":"12.30","I:":"-0.50",)"
            R"("Tem:":"45.20°C","version":"1.0.0\n"},"head":{"message_type":1}})");
}

TEST_F(Report, LeavesOutWhatIsAbsentAndKeepsTheLastTemperature) {
  topics_name("AB0101CDEFGHIJ");
  // Called only for its effect: it stores 45.20 as the last temperature, which must survive the
  // removal of the thermal file below.
  text(1, 1);
  support::write_file(dir.file("version.conf"), "");
  unlink(dir.file("thermal").c_str());
  testing::internal::CaptureStderr();
  // 0.004 rounds to "0.00" at two decimals. The empty version file removes the key altogether.
  std::string t = text(0.004f, 0.0f);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(t, R"({"body":{"ip":"10.0.0.7","ID":"app2dev/AB0101CDEFGHIJ","V:":"0.00","I:":"0.00","Tem:":"45.20°C"},)"
               R"("head":{"message_type":1}})");
  EXPECT_EQ(t.find("\"N\""), std::string::npos);
  EXPECT_EQ(t.find("\"E\""), std::string::npos);
}

// A JSON reader gets the version file's bytes back: the JSON writer escapes control characters.
TEST_F(Report, TheVersionReachesAJsonReaderAsTheFileHasIt) {
  topics_name("AB0101CDEFGHIJ");
  const std::string version = "1.0\t2\x01\x1b[0m\n";
  support::write_file(dir.file("version.conf"), version);
  std::string t = text(12, 0.5f);
  cJSON* root = cJSON_Parse(t.c_str());
  ASSERT_NE(root, nullptr) << t;
  const cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "body"), "version");
  ASSERT_TRUE(cJSON_IsString(v)) << t;
  EXPECT_EQ(std::string(v->valuestring), version);
  cJSON_Delete(root);
}

TEST_F(Report, ReadsTheBoardsPowerMonitor) {
  topics_name("AB0101CDEFGHIJ");
  // The bus and the monitor must be set up before anything is measured, so a failure at any step
  // ends the test.
  ASSERT_EQ(wiringPiSetup(), 0);
  ASSERT_TRUE(INA226_begin(sda_pin, scl_pin));
  ASSERT_TRUE(INA226_configure(sda_pin, scl_pin));
  ASSERT_TRUE(INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f));
  sim::board_ina226().set_measurement(11.5, -0.25);
  mqtt_wirte();  // no client yet: built and logged, not sent
  // Searches the log, since nothing was sent. The expected text stops after the current because
  // this test does not read the temperature itself.
  bool found = false;
  for (const std::string& l : support::log_lines(dir.path()))
    found |= l.find(R"([DEBUG] {"body":{"ip":"10.0.0.7","ID":"app2dev/AB0101CDEFGHIJ","V:":"11.50","I:":"-0.25",)") !=
             std::string::npos;
  EXPECT_TRUE(found) << support::read_file(dir.file("log/log.log"));
}

}  // namespace
