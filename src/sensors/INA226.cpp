/*
 * Bit-bangs I2C on two GPIO pins to set up a power monitor and turn its registers into volts and
 * amperes. INA226_begin drives the lines to idle before the first transfer, and INA226_calibrate
 * sets the currentLSB that scales the current readings after it. Two read paths share the same
 * primitives: register_read ignores acknowledges and returns whatever the line showed, while
 * INA226_read_checked gives up at the first byte that is not acknowledged.
 */
#include "sensors/INA226.h"

#include <cmath>

#include "board/gpio.h"

int sda_pin = 0;
int scl_pin = 1;
float currentLSB = 0.0f;

namespace {

constexpr uint8_t kWriteAddress = 0x80;  // 0x40 << 1
constexpr uint8_t kReadAddress = 0x81;
constexpr uint8_t kConfigurationRegister = 0x00;
constexpr uint8_t kBusVoltageRegister = 0x02;
constexpr uint8_t kCurrentRegister = 0x04;
constexpr uint8_t kCalibrationRegister = 0x05;
constexpr uint16_t kConfiguration = 0x4127;  // the chip's power-on default
constexpr double kBusVoltsPerBit = 0.00125;

// Eight bits MSB first, then the acknowledge clock with SDA released; `sample` reads SDA during
// it (true: the chip pulled it low). Unsampled, the bus sees no read at all.
bool write_byte(int sda, int scl, uint8_t byte, bool sample) {
  // SCL is low on entry, as i2c_start or the byte before left it. SDA changes only in that low
  // phase, because an edge on SDA while SCL is high would be a START or a STOP.
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(sda, (byte >> bit) & 1);
    i2c_delay();
    digitalWrite(scl, HIGH);
    i2c_delay();
    digitalWrite(scl, LOW);
    i2c_delay();
  }
  // SDA is released before the ninth clock rises, so that the chip can pull it low without
  // fighting the pin's own output.
  pinMode(sda, INPUT);
  digitalWrite(scl, HIGH);
  i2c_delay();
  bool acked = sample && digitalRead(sda) == LOW;
  digitalWrite(scl, LOW);
  pinMode(sda, OUTPUT);
  return acked;
}

void register_write(int sda, int scl, uint8_t reg, uint16_t value) {
  i2c_start(sda, scl);
  i2c_write_byte(sda, scl, kWriteAddress);
  i2c_write_byte(sda, scl, reg);
  i2c_write_byte(sda, scl, static_cast<uint8_t>(value >> 8));
  i2c_write_byte(sda, scl, static_cast<uint8_t>(value & 0xFF));
  i2c_stop(sda, scl);
}

// The register address is written first, then a repeated START turns the bus round for reading
// without a STOP in between. The high byte comes first: 0x25 and 0x70 give 0x2570, 9584, which as
// a bus voltage is 11.98 V.
int16_t register_read(int sda, int scl, uint8_t reg) {
  i2c_start(sda, scl);
  i2c_write_byte(sda, scl, kWriteAddress);
  i2c_write_byte(sda, scl, reg);
  i2c_start(sda, scl);
  i2c_write_byte(sda, scl, kReadAddress);
  uint8_t high = i2c_read_byte(sda, scl, true);
  uint8_t low = i2c_read_byte(sda, scl, false);
  i2c_stop(sda, scl);
  return static_cast<int16_t>(static_cast<uint16_t>((high << 8) | low));
}

}  // namespace

void i2c_delay() { delayMicroseconds(5); }

// The falling edge of SDA while SCL is high is the START. For a repeated one SDA goes high before
// SCL does; the other order could put a rising edge under a high clock, which is a STOP.
void i2c_start(int sda, int scl) {
  digitalWrite(sda, HIGH);
  digitalWrite(scl, HIGH);
  i2c_delay();
  digitalWrite(sda, LOW);
  i2c_delay();
  digitalWrite(scl, LOW);
  i2c_delay();
}

// SDA is pulled low first, since the not-acknowledge of a read leaves it high and the STOP is its
// rising edge while SCL is high.
void i2c_stop(int sda, int scl) {
  digitalWrite(sda, LOW);
  digitalWrite(scl, LOW);
  i2c_delay();
  digitalWrite(scl, HIGH);
  i2c_delay();
  digitalWrite(sda, HIGH);
  i2c_delay();
}

void i2c_write_byte(int sda, int scl, uint8_t byte) { write_byte(sda, scl, byte, false); }

uint8_t i2c_read_byte(int sda, int scl, bool ack) {
  pinMode(sda, INPUT);
  uint8_t byte = 0;
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(scl, HIGH);
    i2c_delay();
    if (digitalRead(sda)) byte |= static_cast<uint8_t>(1u << bit);
    digitalWrite(scl, LOW);
    i2c_delay();
  }
  pinMode(sda, OUTPUT);
  // SDA low asks the chip for another byte; SDA high ends the read, so the last byte of a transfer
  // takes ack false.
  digitalWrite(sda, ack ? LOW : HIGH);
  digitalWrite(scl, HIGH);
  i2c_delay();
  digitalWrite(scl, LOW);
  return byte;
}

bool i2c_write_byte_acked(int sda, int scl, uint8_t byte) { return write_byte(sda, scl, byte, true); }

bool INA226_read_checked(int sda, int scl, uint8_t reg, int16_t& raw) {
  i2c_start(sda, scl);
  // The && ends the transaction at the first refused byte: without an answer to the address, the
  // register number is not sent.
  bool acked = i2c_write_byte_acked(sda, scl, kWriteAddress) && i2c_write_byte_acked(sda, scl, reg);
  if (acked) {
    i2c_start(sda, scl);
    acked = i2c_write_byte_acked(sda, scl, kReadAddress);
  }
  if (!acked) {
    // The STOP is sent on failure too, so that the bus is idle for the next transaction.
    i2c_stop(sda, scl);
    return false;
  }
  uint8_t high = i2c_read_byte(sda, scl, true);
  uint8_t low = i2c_read_byte(sda, scl, false);
  i2c_stop(sda, scl);
  raw = static_cast<int16_t>(static_cast<uint16_t>((high << 8) | low));
  return true;
}

bool INA226_readBusVoltage_checked(int sda, int scl, float& volts) {
  int16_t raw = 0;
  if (!INA226_read_checked(sda, scl, kBusVoltageRegister, raw)) return false;
  volts = static_cast<float>(raw * kBusVoltsPerBit);
  return true;
}

bool INA226_readCurrent_checked(int sda, int scl, float& amperes) {
  int16_t raw = 0;
  if (!INA226_read_checked(sda, scl, kCurrentRegister, raw)) return false;
  amperes = static_cast<float>(raw) * currentLSB;
  return true;
}

bool INA226_begin(int sda, int scl) {
  pinMode(sda, OUTPUT);
  pinMode(scl, OUTPUT);
  digitalWrite(sda, HIGH);
  digitalWrite(scl, HIGH);
  return true;
}

bool INA226_configure(int sda, int scl) {
  register_write(sda, scl, kConfigurationRegister, kConfiguration);
  return true;
}

bool INA226_calibrate(int sda, int scl, float shunt_ohms, float max_current) {
  // A zero, negative or absurd argument would make the calibration undefined (a division by
  // zero or a conversion out of range) and the chip's current reading meaningless.
  if (!(shunt_ohms > 0.0f) || !(max_current > 0.0f) || !std::isfinite(shunt_ohms) ||
      !std::isfinite(max_current))
    return false;
  float lsb = max_current / 32767.0f;
  float product = lsb * shunt_ohms;
  // With 0.01 ohm and 20 A, lsb is about 0.00061 and the quotient about 838.8, so the register
  // gets 838: the cast drops the fraction.
  double cal = 0.00512 / product;
  // This also catches a product that underflowed to 0 (the quotient is infinite) or overflowed
  // (the quotient is 0). It comes before currentLSB is set, so a refused call leaves the earlier
  // scale in force.
  if (!(cal >= 1.0) || cal >= 65536.0) return false;
  currentLSB = lsb;
  register_write(sda, scl, kCalibrationRegister, static_cast<uint16_t>(cal));
  return true;
}

float INA226_readBusVoltage(int sda, int scl) {
  int16_t raw = register_read(sda, scl, kBusVoltageRegister);
  return static_cast<float>(raw * kBusVoltsPerBit);
}

float INA226_readCurrent(int sda, int scl) {
  int16_t raw = register_read(sda, scl, kCurrentRegister);
  return static_cast<float>(raw) * currentLSB;
}

void INA226_reset() { currentLSB = 0.0f; }
