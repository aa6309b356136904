// The simulated power monitor chip as a bus device: addressing, acknowledge, register pointer,
// the register map and its arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/gpio.h"
#include "board/sim.h"
#include "board/sim_ina226.h"
#include "bus_devices.h"
#include "sensors/INA226.h"

namespace {

// The chip is driven by the monitor's own bus primitives as master, while the listener records
// both sides. Its registers can be checked over the wires or directly through reg().
class SimIna226 : public ::testing::Test {
 protected:
  void SetUp() override {
    // 12.0 V is 9600 = 0x2580 steps of 1.25 mV, the word that many of the tests below read back
    // from register 0x02.
    chip.power_on(12.0, 0.5);
    sim::attach(&chip, {0, 1});
    sim::attach(&listener, {0, 1});
    INA226_begin(sda_pin, scl_pin);
    listener.clear();
  }
  void TearDown() override {
    // Both devices are members and are destroyed after TearDown, so the board has to let go of
    // them here.
    sim::detach(&listener);
    sim::detach(&chip);
  }

  // The 7-bit address moves up one place, leaving bit 0 clear for a write: 0x40 goes out as 0x80.
  // The value follows high byte first.
  void write_register(uint8_t address, uint8_t reg, uint16_t value) {
    i2c_start(sda_pin, scl_pin);
    i2c_write_byte(sda_pin, scl_pin, static_cast<uint8_t>(address << 1));
    i2c_write_byte(sda_pin, scl_pin, reg);
    i2c_write_byte(sda_pin, scl_pin, static_cast<uint8_t>(value >> 8));
    i2c_write_byte(sda_pin, scl_pin, static_cast<uint8_t>(value));
    i2c_stop(sda_pin, scl_pin);
  }
  // Two bytes from the register the pointer names, without setting it.
  uint16_t read_at_pointer() {
    i2c_start(sda_pin, scl_pin);
    i2c_write_byte(sda_pin, scl_pin, 0x81);
    uint8_t high = i2c_read_byte(sda_pin, scl_pin, true);
    // The last byte is not acknowledged, which tells the chip to release SDA so that the STOP can
    // be formed.
    uint8_t low = i2c_read_byte(sda_pin, scl_pin, false);
    i2c_stop(sda_pin, scl_pin);
    return static_cast<uint16_t>((high << 8) | low);
  }
  // A write that ends after the register byte moves the pointer and leaves the register's content
  // alone.
  void set_pointer(uint8_t reg) {
    i2c_start(sda_pin, scl_pin);
    i2c_write_byte(sda_pin, scl_pin, 0x80);
    i2c_write_byte(sda_pin, scl_pin, reg);
    i2c_stop(sda_pin, scl_pin);
  }
  // Two transactions with a STOP between them, unlike the monitor's repeated START, so this works
  // because the chip remembers its pointer.
  uint16_t read_register(uint8_t reg) {
    set_pointer(reg);
    return read_at_pointer();
  }

  sim::Ina226 chip{0, 1};
  BusListener listener;
};

TEST_F(SimIna226, AcknowledgesOnlyItsOwnAddress) {
  struct Case {
    uint8_t address;
    const char* bus;
    uint16_t calibration;
  } cases[] = {
      {0x40, "S 80+ 05+ 12+ 34+ P", 0x1234},
      {0x41, "S 82- 05- 12- 34- P", 0},
      {0x00, "S 00- 05- 12- 34- P", 0},
      {0x20, "S 40- 80- 12- 34- P", 0},  // its own address byte later in a stranger's write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    // Power-on clears the calibration. Without it the 0x1234 stored by the first case would still
    // be there when the other addresses expect 0.
    chip.power_on(12.0, 0.5);
    listener.clear();
    // This case is sent by hand because its second byte, 0x80, must be the chip's own address byte
    // in a data position. The chip may compare the address only in the first byte after a START.
    if (c.address == 0x20) {
      i2c_start(sda_pin, scl_pin);
      for (uint8_t b : {0x40, 0x80, 0x12, 0x34}) i2c_write_byte(sda_pin, scl_pin, b);
      i2c_stop(sda_pin, scl_pin);
    } else {
      write_register(c.address, 0x05, 0x1234);
    }
    EXPECT_EQ(listener.text(), c.bus);
    EXPECT_EQ(chip.reg(0x05), c.calibration);
  }
}

TEST_F(SimIna226, ReleasesDataAfterEachAcknowledgeAndAfterTheMastersNack) {
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x80);
  // -1 means released. A chip still pulling here would force the master's next bits to 0.
  EXPECT_EQ(chip.drives(0), -1) << "still pulling after the acknowledge clock";
  i2c_write_byte(sda_pin, scl_pin, 0x02);
  EXPECT_EQ(chip.drives(0), -1);
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x81);
  // Now it drives bit 7 of 0x2580 (low), as the master releases SDA for the read.
  EXPECT_EQ(chip.drives(0), 0);
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, true), 0x25);
  // The next byte would be 0x25 again, whose top bit is 0. A chip that went on after the NACK
  // would hold SDA low and block the STOP.
  EXPECT_EQ(i2c_read_byte(sda_pin, scl_pin, false), 0x80);
  // After a NACK it must not go on to another byte (whose bit 7 would pull SDA low).
  EXPECT_EQ(chip.drives(0), -1);
  i2c_stop(sda_pin, scl_pin);
  EXPECT_EQ(listener.text(), "S 80+ 02+ Sr 81+ 25+ 80- P");
  EXPECT_EQ(sim::wire(0), 1);
}

TEST_F(SimIna226, ReadingOnWithAcknowledgeRepeatsTheRegister) {
  set_pointer(0x02);
  i2c_start(sda_pin, scl_pin);
  i2c_write_byte(sda_pin, scl_pin, 0x81);
  uint8_t bytes[4];
  // The first three bytes are acknowledged and the fourth is not, so the chip is asked for the
  // two-byte register twice over and starts again at its high byte.
  for (int i = 0; i < 4; ++i) bytes[i] = i2c_read_byte(sda_pin, scl_pin, i < 3);
  i2c_stop(sda_pin, scl_pin);
  EXPECT_EQ(bytes[0], 0x25);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(bytes[2], 0x25);
  EXPECT_EQ(bytes[3], 0x80);
}

TEST_F(SimIna226, KeepsItsRegisterPointerBetweenTransactions) {
  set_pointer(0x02);
  EXPECT_EQ(read_at_pointer(), 9600);
  // The second read sends no register byte, so it shows that reading does not move the pointer.
  EXPECT_EQ(read_at_pointer(), 9600);
  set_pointer(0xFE);
  EXPECT_EQ(read_at_pointer(), 0x5449);
}

TEST_F(SimIna226, PowersOnWithTheDataSheetsResetValues) {
  struct Case {
    uint8_t reg;
    uint16_t value;
  } cases[] = {{0x00, 0x4127}, {0x05, 0}, {0x06, 0}, {0x07, 0}, {0xFE, 0x5449}, {0xFF, 0x2260}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    EXPECT_EQ(read_register(c.reg), c.value);
  }
}

TEST_F(SimIna226, TakesRegisterWritesAndResetsOnTheResetBit) {
  // Differs from the power-on value 0x4127, so the read below proves the write was stored, and the
  // later return to 0x4127 proves the reset.
  write_register(0x40, 0x00, 0x4527);
  write_register(0x40, 0x05, 0x0A00);
  write_register(0x40, 0x07, 0x1234);
  write_register(0x40, 0x02, 0x0001);  // read-only: ignored
  EXPECT_EQ(read_register(0x00), 0x4527);
  EXPECT_EQ(read_register(0x05), 0x0A00);
  EXPECT_EQ(read_register(0x07), 0x1234);
  EXPECT_EQ(read_register(0x02), 9600);
  // Bit 15 resets the chip instead of being stored: the configuration reads 0x4127 afterwards, and
  // the calibration and register 0x07 are 0 again.
  write_register(0x40, 0x00, 0x8000);
  EXPECT_EQ(read_register(0x00), 0x4127);
  EXPECT_EQ(read_register(0x05), 0);
  EXPECT_EQ(read_register(0x07), 0);
}

// Traced for 12 V, 0.5 A and calibration 335: 0.05 V / 2.5 uV = 20000; 20000 * 335 / 2048 =
// 3271.48, cut to 3271; 3271 * 9600 / 20000 = 1570.08, cut to 1570. Power has no sign, so the
// reversed current gives 1570 too.
TEST_F(SimIna226, MeasurementRegistersFollowTheDataSheetsArithmetic) {
  // shunt 2.5 uV/bit across 0.1 ohm, bus 1.25 mV/bit, current = shunt x cal / 2048,
  // power = current x bus / 20000.
  struct Case {
    double volts, amperes;
    uint16_t calibration;
    int16_t shunt;
    uint16_t bus;
    int16_t current;
    uint16_t power;
  } cases[] = {
      {12.0, 0.5, 0, 20000, 9600, 0, 0},                    // uncalibrated: no current
      {12.0, 0.5, 335, 20000, 9600, 3271, 1570},            // the unit's calibration
      {12.0, -0.5, 335, -20000, 9600, -3271, 1570},         // reversed current, signed
      {10.2, 0.3, 2048, 12000, 8160, 12000, 4896},
      {50.0, 1.0, 2048, 32767, 0x7FFF, 32767, 53683},       // both ranges saturate
      {-1.0, -1.0, 2048, -32768, 0, -32768, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.volts) + " V " + std::to_string(c.amperes) + " A cal " +
                 std::to_string(c.calibration));
    chip.set_measurement(c.volts, c.amperes);
    // Written in every round, zero included, because set_measurement is not expected to touch the
    // calibration left by the round before.
    write_register(0x40, 0x05, c.calibration);
    // Registers travel as unsigned words, so signed ones are cast back: -20000 arrives as 0xB1E0.
    EXPECT_EQ(static_cast<int16_t>(read_register(0x01)), c.shunt);
    EXPECT_EQ(read_register(0x02), c.bus);
    EXPECT_EQ(static_cast<int16_t>(read_register(0x04)), c.current);
    // Compared without a cast, since power uses all 16 bits: with both ranges at their end, 32767
    // * 32767 / 20000 gives 53683, which would be negative as a signed word.
    EXPECT_EQ(read_register(0x03), c.power);
  }
}

}  // namespace
