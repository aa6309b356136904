// The power monitor (a TI INA226 at address 0x40) on a bit-banged I2C bus of two GPIO pins.
// Both lines are driven push-pull; SDA is released only while the device is to drive it. The bus
// has no acknowledge check, no clock stretching and no timeout: a missing chip reads as a
// released line (0xFF bytes with the board's pull-up). Not safe for two threads on one bus.
#pragma once

#include <cstdint>

// The bus pins, in the library's numbering; every call takes data pin first, clock pin second.
extern int sda_pin;  // 0
extern int scl_pin;  // 1

// Amperes per bit of the current register; 0.0 until INA226_calibrate succeeds.
extern float currentLSB;

// One bus delay: 5 us through the GPIO library.
void i2c_delay();
// START, and repeated START when issued after a byte.
void i2c_start(int sda, int scl);
// STOP; leaves both lines outputs at high level.
void i2c_stop(int sda, int scl);
// Eight bits MSB first and one acknowledge clock whose level is not sampled.
void i2c_write_byte(int sda, int scl, uint8_t byte);
// Eight bits MSB first, then the master's acknowledge (ack true) or not-acknowledge (false).
uint8_t i2c_read_byte(int sda, int scl, bool ack);

// Both pins outputs at high level (bus idle). Always true.
bool INA226_begin(int sda, int scl);
// Writes 0x4127 to the configuration register. Always true.
bool INA226_configure(int sda, int scl);
// Sets currentLSB = max_current / 32767 and writes the calibration register with
// 0.00512 / (currentLSB * shunt_ohms). False, with nothing written or changed, when either
// argument is not a positive number or the calibration value does not fit 1..65535.
bool INA226_calibrate(int sda, int scl, float shunt_ohms, float max_current);
// Volts: bus voltage register x 1.25 mV.
float INA226_readBusVoltage(int sda, int scl);
// Amperes: current register (signed) x currentLSB; 0.0 before calibration.
float INA226_readCurrent(int sda, int scl);

// Eight bits as i2c_write_byte writes them; true when the chip acknowledged (SDA low during
// the ninth clock).
bool i2c_write_byte_acked(int sda, int scl, uint8_t byte);
// A register read that looks at every acknowledge: false (and `raw` untouched) when the chip
// did not answer, so that a missing or silent chip is never taken for a reading.
bool INA226_read_checked(int sda, int scl, uint8_t reg, int16_t& raw);
// Volts and amperes as the two reads above, from acknowledged transactions only.
bool INA226_readBusVoltage_checked(int sda, int scl, float& volts);
bool INA226_readCurrent_checked(int sda, int scl, float& amperes);

// Back to currentLSB 0.0 (tests).
void INA226_reset();
