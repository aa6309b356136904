// The simulated INA226 power monitor: a device on the board's SDA and SCL wires that answers
// the I2C bus as the chip does, with its register map and arithmetic.
//
// What it measures comes from the settings sim_bus_voltage and sim_current at wiringPiSetup, and
// can be changed while the program runs through the file base_path("sim_ina226"):
//     bus_voltage = 10.2   # volts
//     current = 0.3        # amperes through the 0.1 ohm shunt, negative when reversed
//     present = 0          # 0: the chip is gone (never acknowledges); 1: back
// The file is looked at on every START (at most once per transaction) and re-read when its
// modification time, size or inode changed; a key it leaves out keeps its value, a bad line is
// reported on standard error and skipped, a missing file changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "board/sim.h"

namespace sim {

class Ina226 : public Device {
 public:
  static constexpr uint8_t kAddress = 0x40;
  static constexpr double kShuntOhms = 0.1;

  Ina226(int sda, int scl) : sda_(sda), scl_(scl) {}

  // Registers to their reset values, the bus idle, and these measurements.
  void power_on(double bus_voltage, double current);
  // What the chip measures from now on.
  void set_measurement(double bus_voltage, double current);
  // The values file ("" for none).
  void watch_file(const std::string& path);
  // A register as a read over the bus would return it now.
  uint16_t reg(uint8_t number) const;

  void wire_changed(int pin, int level, uint64_t t_us) override;
  int drives(int pin) const override;

 private:
  enum class Phase { kIdle, kAddress, kWrite, kRead, kIgnore };

  void start();
  void clock_rose();
  void clock_fell();
  void byte_written(uint8_t byte);
  void register_write(uint8_t number, uint16_t value);
  uint16_t register_value(uint8_t number) const;
  void reload_file();

  const int sda_;
  const int scl_;
  mutable std::mutex lock_;

  int sda_level_ = 1;
  int scl_level_ = 1;
  int drive_ = -1;  // -1 released, 0 pulling SDA low
  Phase phase_ = Phase::kIdle;
  int bit_ = 0;               // bits of the byte clocked so far; 8 = the acknowledge slot
  bool ack_slot_ = false;     // the acknowledge clock of the byte is under way
  uint8_t shift_ = 0;
  int bytes_in_ = 0;          // bytes after the address in a write
  uint8_t high_ = 0;          // first data byte of a register write
  uint16_t out_word_ = 0;     // register being read out
  int out_byte_ = 0;          // 0 high byte, 1 low byte
  bool master_ack_ = false;

  uint8_t pointer_ = 0;
  uint16_t configuration_ = 0x4127;
  uint16_t calibration_ = 0;
  uint16_t mask_enable_ = 0;
  uint16_t alert_limit_ = 0;

  double bus_voltage_ = 0.0;
  double current_ = 0.0;
  bool present_ = true;

  std::string file_;
  bool file_seen_ = false;
  struct timespec file_mtime_ {};
  off_t file_size_ = 0;
  ino_t file_inode_ = 0;
};

// The chip soldered to the simulated board (pins 0 and 1), attached by wiringPiSetup.
Ina226& board_ina226();

}  // namespace sim
