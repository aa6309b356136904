// The power monitor's register framing and arithmetic, against small bus parts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/gpio.h"
#include "board/sim.h"
#include "bus_devices.h"
#include "sensors/INA226.h"

namespace {

// No chip is attached here, so acknowledge slots show "-" and reads see the pull-up. Tests that
// need data attach a WordSlave for as long as they read.
class Ina226Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::attach(&listener, {0, 1});
    ASSERT_TRUE(INA226_begin(sda_pin, scl_pin));
    // The listener is on the bus before begin, so anything begin caused on the wires is dropped
    // and the texts start with the first transaction.
    listener.clear();
  }
  BusListener listener;
};

TEST_F(Ina226Monitor, ConfigureWritesTheDefaultConfiguration) {
  // 0x80 is address 0x40 shifted left with the write bit 0; then come register 0x00 and the value
  // 0x4127, high byte first.
  EXPECT_TRUE(INA226_configure(sda_pin, scl_pin));
  // No chip on the bus: nothing acknowledged, and still success.
  EXPECT_EQ(listener.text(), "S 80- 00- 41- 27- P");
}

TEST_F(Ina226Monitor, CalibrateForTheUnitsShuntAndLargestCurrent) {
  // The step is 5 / 32767 A, and 0.00512 / (step * 0.1) is about 335.53. The fraction is cut off,
  // giving 335 = 0x014F; rounding would send 0x0150.
  EXPECT_TRUE(INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f));
  EXPECT_EQ(listener.text(), "S 80- 05- 01- 4F- P");  // cal 335
  EXPECT_FLOAT_EQ(currentLSB, 1.5259255e-4f);
  EXPECT_EQ(currentLSB, 5.0f / 32767.0f);
}

TEST_F(Ina226Monitor, CalibrateRefusesArgumentsThatGiveNoUsableCalibration) {
  struct Case {
    float shunt, max_current;
  } cases[] = {{0.0f, 5.0f}, {0.1f, 0.0f}, {-0.1f, 5.0f}, {0.1f, -5.0f},
               {0.1f, 1e-3f},   // 0.00512 / (3.05e-8 * 0.1) is far above 16 bits
               {1000.0f, 1e6f},  // below 1
               {std::nanf(""), 5.0f}, {0.1f, 1.0f / 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shunt) + " ohm, " + std::to_string(c.max_current) + " A");
    EXPECT_FALSE(INA226_calibrate(sda_pin, scl_pin, c.shunt, c.max_current));
    // A refused calibration leaves the scale at 0, the value with which currents read as 0.
    EXPECT_EQ(currentLSB, 0.0f);
    // The arguments are judged before any START. The listener is not cleared between cases, so one
    // stray write would fail the later rounds too.
    EXPECT_EQ(listener.text(), "");
  }
}

TEST_F(Ina226Monitor, EachReadIsOneTransactionWithARepeatedStart) {
  INA226_readBusVoltage(sda_pin, scl_pin);
  INA226_readCurrent(sda_pin, scl_pin);
  // The master acknowledges the high byte and not the low one.
  EXPECT_EQ(listener.text(), "S 80- 02- Sr 81- FF+ FF- P S 80- 04- Sr 81- FF+ FF- P");
}

TEST_F(Ina226Monitor, NoChipReadsAsTheReleasedLine) {
  INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
  // The released line reads as 0xFFFF, taken as the signed value -1: one step of 1.25 mV below
  // zero. A missing chip thus shows as a slightly negative voltage, not as an error.
  EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), -0.00125f);
  EXPECT_FLOAT_EQ(INA226_readCurrent(sda_pin, scl_pin), -currentLSB);
}

TEST_F(Ina226Monitor, BusVoltageIsRawTimesOnePointTwoFiveMillivolts) {
  struct Case {
    uint16_t raw;
    float volts;
  } cases[] = {{800, 1.0f}, {0x7FFF, 40.95875f}, {9600, 12.0f}, {0, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    WordSlave slave(c.raw);
    sim::attach(&slave, {0, 1});
    EXPECT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), c.volts);
    // Without this the next round would have two slaves answering the same read.
    sim::detach(&slave);
  }
}

TEST_F(Ina226Monitor, CurrentIsSignedRawTimesTheCurrentLsb) {
  // Needed before the table is built, because its expected values multiply by currentLSB, which is
  // 0 until calibration.
  INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
  // The raw word is two's complement: 0xFF38 is 65336 - 65536 = -200. The largest positive word,
  // 0x7FFF, gives exactly the 5 A passed to the calibration.
  struct Case {
    uint16_t raw;
    float amperes;
  } cases[] = {{0x7FFF, 5.0f},
               {1000, 1000.0f * currentLSB},
               {0xFF38, -200.0f * currentLSB},
               {0x8000, -32768.0f * currentLSB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    WordSlave slave(c.raw);
    sim::attach(&slave, {0, 1});
    EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), c.amperes);
    sim::detach(&slave);
  }
  EXPECT_NEAR(1000.0f * currentLSB, 0.1526f, 1e-4f);
  EXPECT_LT(-200.0f * currentLSB, 0.0f);
}

TEST_F(Ina226Monitor, CurrentBeforeCalibrationIsZero) {
  // The slave offers a nonzero word, so the expected zero comes from the unset scale and not from
  // the bus.
  WordSlave slave(1000);
  sim::attach(&slave, {0, 1});
  EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), 0.0f);
  sim::detach(&slave);
}

}  // namespace
