// The bus primitives: the exact order of pin operations, and what the wires carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/gpio.h"
#include "board/sim.h"
#include "bus_devices.h"
#include "sensors/INA226.h"

namespace {

using Journal = std::vector<std::string>;

// The journal holds each pin operation as text, so the expected orders are built from strings like
// this one.
const char* kDelay = "delayMicroseconds(5)";

// The helpers spell out pins 0 and 1 instead of using sda_pin and scl_pin, so a changed pin
// constant makes the comparisons fail.
std::string sda(int level) { return "digitalWrite(0," + std::to_string(level) + ")"; }
std::string scl(int level) { return "digitalWrite(1," + std::to_string(level) + ")"; }
// Mode 0 is input, which releases the line to the pull-up or a slave; mode 1 is output.
std::string sda_mode(int mode) { return "pinMode(0," + std::to_string(mode) + ")"; }

void add(Journal& j, const Journal& more) { j.insert(j.end(), more.begin(), more.end()); }

class I2cBus : public ::testing::Test {
 protected:
  // Recording starts after INA226_begin, so the journals of the tests do not open with its four
  // pin operations.
  void SetUp() override {
    INA226_begin(sda_pin, scl_pin);
    sim::journal_enable(true);
  }
  // The journal from here on.
  Journal take() {
    // Copied before the clear, which would otherwise discard the entries to be returned.
    Journal j = sim::journal();
    sim::journal_clear();
    return j;
  }
};

TEST_F(I2cBus, PinsAreZeroAndOneAndBeginLeavesTheBusIdle) {
  EXPECT_EQ(sda_pin, 0);
  EXPECT_EQ(scl_pin, 1);
  // SetUp already ran begin unrecorded, so the board is reset and begin runs again with the
  // journal on.
  sim::reset();
  sim::journal_enable(true);
  EXPECT_TRUE(INA226_begin(sda_pin, scl_pin));
  EXPECT_EQ(take(), (Journal{"pinMode(0,1)", "pinMode(1,1)", sda(1), scl(1)}));
  EXPECT_EQ(sim::pin(0).mode, OUTPUT);
  EXPECT_EQ(sim::pin(1).mode, OUTPUT);
  EXPECT_EQ(sim::wire(0), 1);
  EXPECT_EQ(sim::wire(1), 1);
}

TEST_F(I2cBus, StartAndStopFollowTheirOrders) {
  i2c_start(sda_pin, scl_pin);
  // SDA falls while SCL is high, which is what makes a START. SCL then goes low, so the first data
  // bit can be set without looking like another condition.
  EXPECT_EQ(take(), (Journal{sda(1), scl(1), kDelay, sda(0), kDelay, scl(0), kDelay}));
  i2c_stop(sda_pin, scl_pin);
  EXPECT_EQ(take(), (Journal{sda(0), scl(0), kDelay, scl(1), kDelay, sda(1), kDelay}));
  // Idle after STOP: both lines outputs at high level.
  for (int pin : {0, 1}) {
    EXPECT_EQ(sim::pin(pin).mode, OUTPUT) << "pin " << pin;
    EXPECT_EQ(sim::pin(pin).level, 1) << "pin " << pin;
  }
}

TEST_F(I2cBus, WriteByteSendsMsbFirstThenGivesTheAcknowledgeClock) {
  i2c_start(sda_pin, scl_pin);
  // Drops the START's entries, so that the comparison covers the byte alone.
  take();
  i2c_write_byte(sda_pin, scl_pin, 0x81);
  Journal expected;
  // 0x81 is 1000 0001. Each bit is put on SDA while SCL is low and held through the clock pulse,
  // since a change during the high phase would be a START or STOP.
  for (int level : {1, 0, 0, 0, 0, 0, 0, 1}) add(expected, {sda(level), kDelay, scl(1), kDelay, scl(0), kDelay});
  // For the ninth clock SDA becomes an input so that a slave could pull it low. No digitalRead is
  // expected: the acknowledge gets its clock but is not looked at.
  add(expected, {sda_mode(0), scl(1), kDelay, scl(0), sda_mode(1)});
  EXPECT_EQ(take(), expected);
  // Nothing acknowledged (no device, so the pull-up shows), yet the write completed; SDA drives
  // bit 0 again.
  EXPECT_EQ(sim::pin(0).mode, OUTPUT);
  EXPECT_EQ(sim::wire(0), 1);
}

TEST_F(I2cBus, ReadByteSamplesMsbFirstThenSendsTheAcknowledge) {
  struct Case {
    bool ack;
    int ack_level;
  };
  for (Case c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.ack ? "ack" : "nack");
    sim::reset();
    INA226_begin(sda_pin, scl_pin);
    // The low byte is 0xFF so that the slave leaves SDA released after the acknowledge clock, and
    // the level checked at the end is the master's own.
    WordSlave slave(0xB1FF);  // 0xB1 is the first byte read after a repeated START and address
    sim::attach(&slave, {0, 1});
    i2c_start(sda_pin, scl_pin);
    i2c_write_byte(sda_pin, scl_pin, 0x80);
    // WordSlave answers after a START inside an open transaction, so this second START without a
    // STOP is what makes it drive the word.
    i2c_start(sda_pin, scl_pin);
    i2c_write_byte(sda_pin, scl_pin, 0x81);
    sim::journal_enable(true);
    sim::journal_clear();

    EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, c.ack), 0xB1);
    // SDA is released before the first clock, and each bit is sampled while SCL is high: 0xB1
    // arrives as 1011 0001.
    Journal expected{sda_mode(0)};
    for (int level : {1, 0, 1, 1, 0, 0, 0, 1})
      add(expected, {scl(1), kDelay, "digitalRead(0)=" + std::to_string(level), scl(0), kDelay});
    add(expected, {sda_mode(1), sda(c.ack_level), scl(1), kDelay, scl(0)});
    EXPECT_EQ(take(), expected);
    EXPECT_EQ(sim::pin(0).mode, OUTPUT);
    EXPECT_EQ(sim::wire(0), c.ack_level);
    // The slave dies at the end of each round while the simulated board goes on, so it is taken
    // off the bus first.
    sim::detach(&slave);
  }
}

TEST_F(I2cBus, ReadWithoutADeviceGivesTheReleasedLine) {
  i2c_start(sda_pin, scl_pin);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, false), 0xFF);
}

TEST_F(I2cBus, StopAfterNotAcknowledgeFallsWhileClockLowAndRisesWhileClockHigh) {
  BusListener listener;
  sim::attach(&listener, {0, 1});
  i2c_start(sda_pin, scl_pin);
  i2c_read_byte(sda_pin, scl_pin, false);
  // SDA high with SCL low is the hard start for a STOP: SDA must fall before the clock rises, or
  // the listener would note "Sr" ahead of the "P".
  ASSERT_EQ(sim::wire(0), 1);
  ASSERT_EQ(sim::wire(1), 0);
  i2c_stop(sda_pin, scl_pin);
  EXPECT_EQ(listener.text(), "S FF- P");
}

TEST_F(I2cBus, RepeatedStartAfterAWrittenByteRaisesDataBeforeClock) {
  BusListener listener;
  sim::attach(&listener, {0, 1});
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x80);  // bit 0 low: SDA is low when the START begins
  take();
  i2c_start(sda_pin, scl_pin);
  // SDA goes up while SCL is still low. In the opposite order it would rise under a high clock,
  // which is a STOP and would end the transaction.
  EXPECT_EQ(take(), (Journal{sda(1), scl(1), kDelay, sda(0), kDelay, scl(0), kDelay}));
  i2c_stop(sda_pin, scl_pin);
  // No STOP between the byte and the repeated START.
  EXPECT_EQ(listener.text(), "S 80- Sr P");
}

TEST_F(I2cBus, DelayIsFiveMicrosecondsThroughTheLibrary) {
  i2c_delay();
  EXPECT_EQ(take(), (Journal{kDelay}));
}

}  // namespace
