/*
 * Plays the chip's side of an I2C transfer purely from level changes on its two wires.
 * wire_changed turns SDA and SCL edges into START, STOP and clock edges; rising clocks sample
 * bits, and falling clocks move the phase on and set what the chip drives next. Written bytes
 * select a register and fill it, while reads compute the register from the stored measurements
 * when its first bit is due. The public methods take lock_ and the private ones rely on their
 * caller holding it. Each START first rereads the values file if it changed, so new measurements
 * or an absent chip apply to that same transfer.
 */
#include "board/sim_ina226.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace sim {
namespace {

constexpr uint16_t kConfigurationReset = 0x4127;
constexpr double kShuntVoltsPerBit = 2.5e-6;
constexpr double kBusVoltsPerBit = 1.25e-3;

enum Register : uint8_t {
  kConfiguration = 0x00,
  kShuntVoltage = 0x01,
  kBusVoltage = 0x02,
  kPower = 0x03,
  kCurrent = 0x04,
  kCalibration = 0x05,
  kMaskEnable = 0x06,
  kAlertLimit = 0x07,
  kManufacturerId = 0xFE,
  kDieId = 0xFF,
};

// Clamping happens in double before the cast, because converting an out-of-range double or a NaN
// to long is undefined.
long clamp_round(double value, long lo, long hi) {
  if (std::isnan(value)) return 0;
  return static_cast<long>(std::clamp(std::round(value), static_cast<double>(lo), static_cast<double>(hi)));
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool parse_value(const std::string& text, double& out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod then stops at the terminator just as it does after
  // a complete number. On failure out is untouched.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

void Ina226::power_on(double bus_voltage, double current) {
  std::lock_guard<std::mutex> g(lock_);
  sda_level_ = scl_level_ = 1;
  drive_ = -1;
  phase_ = Phase::kIdle;
  bit_ = 0;
  ack_slot_ = false;
  pointer_ = 0;
  configuration_ = kConfigurationReset;
  calibration_ = mask_enable_ = alert_limit_ = 0;
  bus_voltage_ = bus_voltage;
  current_ = current;
  present_ = true;
}

void Ina226::set_measurement(double bus_voltage, double current) {
  std::lock_guard<std::mutex> g(lock_);
  bus_voltage_ = bus_voltage;
  current_ = current;
}

// Reads nothing itself; clearing file_seen_ makes the next START load the file even if the same
// path is set again.
void Ina226::watch_file(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  file_ = path;
  file_seen_ = false;
}

// The mutex is not recursive, so code already holding lock_ must call register_value instead, or
// it would deadlock.
uint16_t Ina226::reg(uint8_t number) const {
  std::lock_guard<std::mutex> g(lock_);
  return register_value(number);
}

int Ina226::drives(int pin) const {
  std::lock_guard<std::mutex> g(lock_);
  return pin == sda_ ? drive_ : -1;
}

void Ina226::wire_changed(int pin, int level, uint64_t) {
  std::lock_guard<std::mutex> g(lock_);
  if (pin == sda_) {
    // SDA moving while SCL is high is a bus condition, not data.
    if (scl_level_ && sda_level_ && !level) start();
    if (scl_level_ && !sda_level_ && level) {
      phase_ = Phase::kIdle;
      drive_ = -1;
    }
    // Stored only after both tests above, which need the previous level to recognise an edge.
    sda_level_ = level;
  } else if (pin == scl_) {
    // A repeated level is no edge; passing it on would count a bit twice.
    if (level == scl_level_) return;
    scl_level_ = level;
    if (level)
      clock_rose();
    else
      clock_fell();
  }
}

// pointer_ is kept, so a read after a repeated START returns the register chosen by the write
// before it.
void Ina226::start() {
  reload_file();
  if (!present_) {
    phase_ = Phase::kIgnore;
    drive_ = -1;
    return;
  }
  phase_ = Phase::kAddress;
  drive_ = -1;
  bit_ = 0;
  ack_slot_ = false;
  shift_ = 0;
  bytes_in_ = 0;
}

void Ina226::clock_rose() {
  switch (phase_) {
    case Phase::kAddress:
    case Phase::kWrite:
      if (!ack_slot_ && bit_ < 8) {
        // Bits arrive highest first: address 0x40 with the read bit ends as 0x81, and with the
        // write bit as 0x80.
        shift_ = static_cast<uint8_t>((shift_ << 1) | sda_level_);
        ++bit_;
      }
      break;
    case Phase::kRead:
      if (ack_slot_)
        master_ack_ = sda_level_ == 0;
      else if (bit_ < 8)
        ++bit_;
      break;
    case Phase::kIdle:
    case Phase::kIgnore:
      break;
  }
}

// The chip changes SDA only while SCL is low, so that its drive is never taken for START or STOP.
void Ina226::clock_fell() {
  auto drive_bit = [this] {
    uint8_t byte = out_byte_ == 0 ? static_cast<uint8_t>(out_word_ >> 8) : static_cast<uint8_t>(out_word_);
    // A 1 is sent by releasing the line. For 0x4127 the high byte is 0x41, so bit 0 pulls low and
    // bit 1 releases.
    drive_ = ((byte >> (7 - bit_)) & 1) ? -1 : 0;
  };
  switch (phase_) {
    case Phase::kAddress:
    case Phase::kWrite:
      if (ack_slot_) {
        bool read = phase_ == Phase::kAddress && (shift_ & 1);
        ack_slot_ = false;
        drive_ = -1;
        bit_ = 0;
        shift_ = 0;
        if (!read) {
          phase_ = Phase::kWrite;
          break;
        }
        phase_ = Phase::kRead;
        out_word_ = register_value(pointer_);
        out_byte_ = 0;
        // The first data bit must go out on this same falling edge, as the master samples it on
        // the next rise.
        drive_bit();
      } else if (bit_ == 8) {
        if (phase_ == Phase::kAddress) {
          if ((shift_ >> 1) != kAddress) {
            // Leaving SDA released is the missing acknowledge; the chip then stays silent until
            // another START.
            phase_ = Phase::kIgnore;
            return;
          }
        } else {
          byte_written(shift_);
        }
        drive_ = 0;
        ack_slot_ = true;
      }
      break;
    case Phase::kRead:
      if (ack_slot_) {
        ack_slot_ = false;
        if (!master_ack_) {
          phase_ = Phase::kIgnore;
          drive_ = -1;
          return;
        }
        bit_ = 0;
        out_byte_ ^= 1;
        // A master that keeps acknowledging gets the same register again, freshly computed for
        // every pair of bytes.
        if (out_byte_ == 0) out_word_ = register_value(pointer_);
        drive_bit();
      } else if (bit_ < 8) {
        drive_bit();
      } else {
        drive_ = -1;  // the master's acknowledge slot
        ack_slot_ = true;
      }
      break;
    case Phase::kIdle:
    case Phase::kIgnore:
      break;
  }
}

// Bytes 0x05, 0x08, 0x00 set pointer_ to 5 and then write 0x0800 to calibration. Further pairs
// rewrite the same register, and a high byte without its low byte changes nothing.
void Ina226::byte_written(uint8_t byte) {
  int index = bytes_in_++;
  if (index == 0) {
    pointer_ = byte;
  } else if (index % 2 == 1) {
    high_ = byte;
  } else {
    register_write(pointer_, static_cast<uint16_t>((high_ << 8) | byte));
  }
}

void Ina226::register_write(uint8_t number, uint16_t value) {
  switch (number) {
    case kConfiguration:
      if (value & 0x8000) {  // RST: every register back to its reset value
        configuration_ = kConfigurationReset;
        calibration_ = mask_enable_ = alert_limit_ = 0;
      } else {
        configuration_ = value;
      }
      break;
    case kCalibration: calibration_ = value; break;
    case kMaskEnable: mask_enable_ = value; break;
    case kAlertLimit: alert_limit_ = value; break;
    default: break;  // read-only
  }
}

// At 0.3 A and 10.2 V, shunt is 12000 and bus 8160; with calibration 2048, current is 12000 and
// power 12000 * 8160 / 20000 = 4896. With calibration 0, both current and power read 0. Negative
// values go out in two's complement, so -12000 reads 0xD120.
uint16_t Ina226::register_value(uint8_t number) const {
  long shunt = clamp_round(current_ * kShuntOhms / kShuntVoltsPerBit, -32768, 32767);
  long bus = clamp_round(bus_voltage_ / kBusVoltsPerBit, 0, 0x7FFF);
  long current = std::clamp(shunt * static_cast<long>(calibration_) / 2048, -32768L, 32767L);
  switch (number) {
    case kConfiguration: return configuration_;
    case kShuntVoltage: return static_cast<uint16_t>(shunt);
    case kBusVoltage: return static_cast<uint16_t>(bus);
    case kPower: return static_cast<uint16_t>(std::min(std::labs(current) * bus / 20000, 0xFFFFL));
    case kCurrent: return static_cast<uint16_t>(current);
    case kCalibration: return calibration_;
    case kMaskEnable: return mask_enable_;
    case kAlertLimit: return alert_limit_;
    case kManufacturerId: return 0x5449;
    case kDieId: return 0x2260;
    default: return 0;
  }
}

void Ina226::reload_file() {
  if (file_.empty()) return;
  struct stat st {};
  if (stat(file_.c_str(), &st) != 0) {
    // Forgetting the stamp ensures that a file which comes back is read, even if it looks
    // identical.
    file_seen_ = false;
    return;
  }
  if (file_seen_ && st.st_mtim.tv_sec == file_mtime_.tv_sec && st.st_mtim.tv_nsec == file_mtime_.tv_nsec &&
      st.st_size == file_size_ && st.st_ino == file_inode_)
    return;
  file_seen_ = true;
  // The stamp is taken before reading, so a change made during the read shows up as a difference
  // at the next START.
  file_mtime_ = st.st_mtim;
  file_size_ = st.st_size;
  file_inode_ = st.st_ino;

  std::ifstream in(file_);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
    // A key without "=" gets empty text, which parse_value rejects, so it is reported as not a
    // number.
    std::string text = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    double value = 0.0;
    if (key != "bus_voltage" && key != "current" && key != "present") {
      fprintf(stderr, "%s:%d: unknown key '%s' (bus_voltage, current or present)\n", file_.c_str(), number,
              key.c_str());
    } else if (!parse_value(text, value)) {
      fprintf(stderr, "%s:%d: %s: '%s' is not a number\n", file_.c_str(), number, key.c_str(), text.c_str());
    } else if (key == "present") {
      present_ = value != 0.0;
    } else if (key == "bus_voltage") {
      bus_voltage_ = value;
    } else {
      current_ = value;
    }
  }
}

Ina226& board_ina226() {
  static Ina226* chip = new Ina226(0, 1);  // never destroyed: threads may still use the bus at exit
  return *chip;
}

}  // namespace sim
