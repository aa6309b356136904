// The power monitor read through the simulated chip that wiringPiSetup puts on the bus, the way
// start-up and the telemetry report use it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/gpio.h"
#include "board/sim.h"
#include "board/sim_ina226.h"
#include "bus_devices.h"
#include "sensors/INA226.h"
#include "settings/settings.h"
#include "support.h"

namespace {

using ::testing::HasSubstr;

std::string two_decimals(float v) {
  char text[24];
  snprintf(text, sizeof text, "%.2f", v);
  return text;
}

class Ina226OnTheBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    g_settings.base_dir = base.path() + "/";
  }
  // Start-up's steps for the monitor.
  void start_up() {
    ASSERT_EQ(wiringPiSetup(), 0);
    ASSERT_TRUE(INA226_begin(sda_pin, scl_pin));
    ASSERT_TRUE(INA226_configure(sda_pin, scl_pin));
    ASSERT_TRUE(INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f));
  }
  std::string volts() { return two_decimals(INA226_readBusVoltage(sda_pin, scl_pin)); }
  std::string amperes() { return two_decimals(INA226_readCurrent(sda_pin, scl_pin)); }

  support::TempDir base;
};

TEST_F(Ina226OnTheBoard, ReadsTheDefaultMeasurements) {
  start_up();
  EXPECT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), 12.0f);
  // 0.5 A across 0.1 ohm is 20000 shunt steps; x 335 / 2048 gives 3271 current steps.
  EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), 3271.0f * currentLSB);
  EXPECT_EQ(amperes(), "0.50");
}

TEST_F(Ina226OnTheBoard, ChipAcknowledgesEveryByteOfTheMonitor) {
  BusListener listener;
  ASSERT_EQ(wiringPiSetup(), 0);
  sim::attach(&listener, {0, 1});
  INA226_begin(sda_pin, scl_pin);
  listener.clear();
  INA226_configure(sda_pin, scl_pin);
  INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
  INA226_readBusVoltage(sda_pin, scl_pin);
  // 12.0 V is 9600 = 0x2580 bus steps.
  EXPECT_EQ(listener.text(), "S 80+ 00+ 41+ 27+ P S 80+ 05+ 01+ 4F+ P S 80+ 02+ Sr 81+ 25+ 80- P");
  EXPECT_EQ(sim::board_ina226().reg(0x05), 335);
  sim::detach(&listener);
}

TEST_F(Ina226OnTheBoard, MeasuresWhatTheSettingsSay) {
  g_settings.sim_bus_voltage = 11.1;
  g_settings.sim_current = -0.75;
  start_up();
  EXPECT_EQ(volts(), "11.10");
  EXPECT_EQ(amperes(), "-0.75");
}

TEST_F(Ina226OnTheBoard, CurrentBeyondTheShuntRangeSaturates) {
  // The chip's shunt input ends at 81.92 mV: 0.8192 A across 0.1 ohm, whatever the calibration.
  g_settings.sim_current = 2.0;
  start_up();
  EXPECT_EQ(amperes(), "0.82");
}

TEST_F(Ina226OnTheBoard, CurrentReadsZeroUntilTheChipIsCalibrated) {
  ASSERT_EQ(wiringPiSetup(), 0);
  INA226_begin(sda_pin, scl_pin);
  INA226_configure(sda_pin, scl_pin);
  // The monitor's own scale set, but the chip still uncalibrated: its current register is 0.
  currentLSB = 5.0f / 32767.0f;
  EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), 0.0f);
  EXPECT_EQ(volts(), "12.00");
}

TEST_F(Ina226OnTheBoard, TestHookChangesTheMeasurementAtOnce) {
  start_up();
  sim::board_ina226().set_measurement(10.5, -0.3);
  EXPECT_EQ(volts(), "10.50");
  EXPECT_EQ(amperes(), "-0.30");
}

TEST_F(Ina226OnTheBoard, ValuesFileChangesTheMeasurementWhileRunning) {
  start_up();
  EXPECT_EQ(volts(), "12.00");

  support::write_file(base.file("sim_ina226"), "# battery running down\nbus_voltage = 10.2\n");
  EXPECT_EQ(volts(), "10.20");
  EXPECT_EQ(amperes(), "0.50");  // a key left out keeps its value

  // Replaced by rename, as an editor does; the new file is read at the next transaction.
  support::write_file(base.file("sim_ina226.new"), "bus_voltage = 9.8\ncurrent = 0.8   # climbing\n");
  ASSERT_EQ(rename(base.file("sim_ina226.new").c_str(), base.file("sim_ina226").c_str()), 0);
  EXPECT_EQ(volts(), "9.80");
  EXPECT_EQ(amperes(), "0.80");

  // Removing the file keeps the last values.
  ASSERT_EQ(remove(base.file("sim_ina226").c_str()), 0);
  EXPECT_EQ(volts(), "9.80");
}

TEST_F(Ina226OnTheBoard, ValuesFileBadLinesAreReportedAndSkipped) {
  start_up();
  support::write_file(base.file("sim_ina226"), "bus_voltage = eleven\nvoltage = 3\ncurrent = 0.25\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(volts(), "12.00");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("sim_ina226:1: bus_voltage: 'eleven' is not a number"));
  EXPECT_THAT(err, HasSubstr("sim_ina226:2: unknown key 'voltage'"));
  EXPECT_EQ(amperes(), "0.25");
  // Read once per change, not once per transaction.
  testing::internal::CaptureStderr();
  EXPECT_EQ(volts(), "12.00");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Ina226OnTheBoard, ValuesFilePresentAtStartOverridesTheSettings) {
  support::write_file(base.file("sim_ina226"), "bus_voltage = 7.4\n");
  start_up();
  EXPECT_EQ(volts(), "7.40");
}

// The trace's bus wires decoded by sigrok's I2C decoder: one annotation per line.
std::vector<std::string> decode_i2c(const std::string& vcd_path, const std::string& dir) {
  // sigrok-cli 0.7 stops at the first multi-bit variable: keep only the two bus wires. A last
  // timestamp after the final change lets the decoder see the STOP.
  std::ifstream in(vcd_path);
  std::ofstream out(dir + "bus.vcd");
  unsigned long long last = 0;
  for (std::string line; std::getline(in, line);) {
    bool var = line.rfind("$var", 0) == 0;
    if (var && line.find(" gpio0 ") == std::string::npos && line.find(" gpio1 ") == std::string::npos) continue;
    bool value = !line.empty() && (line[0] == '0' || line[0] == '1' || line[0] == 'b');
    if (value && line != "0g0" && line != "1g0" && line != "0g1" && line != "1g1") continue;
    if (!line.empty() && line[0] == '#') last = std::stoull(line.substr(1));
    out << line << "\n";
  }
  out << "#" << last + 10 << "\n";
  out.close();
  std::string command = "sigrok-cli -I vcd -i '" + dir + "bus.vcd' -P i2c:scl=gpio1:sda=gpio0 -A i2c=addr-data 2>&1";
  std::vector<std::string> lines;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return lines;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    size_t colon = l.find(": ");  // "i2c-1: Start"
    lines.push_back(colon == std::string::npos ? l : l.substr(colon + 2));
  }
  pclose(p);
  return lines;
}

TEST_F(Ina226OnTheBoard, TraceOfARegisterReadDecodesAsI2c) {
  if (system("command -v sigrok-cli >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "sigrok-cli is not installed (scripts/install-deps installs it)";
  start_up();
  sim::board_ina226().set_measurement(12.3, 0.5);  // 9840 = 0x2670 bus steps
  std::string vcd = base.file("trace.vcd");
  ASSERT_TRUE(sim::trace_open(vcd));
  EXPECT_EQ(volts(), "12.30");
  sim::trace_close();

  std::vector<std::string> expected = {"Start", "Write", "Address write: 40", "ACK", "Data write: 02", "ACK",
                                       "Start repeat", "Read", "Address read: 40", "ACK", "Data read: 26",
                                       "ACK", "Data read: 70", "NACK", "Stop"};
  EXPECT_EQ(decode_i2c(vcd, base.file("")), expected);
}

}  // namespace
