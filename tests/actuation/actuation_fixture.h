// Shared by the actuation tests: a fresh board and registry per test with the call journal on,
// and small helpers to write expected journal entries.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "actuation/device_exit.h"
#include "board/gpio.h"
#include "board/sim.h"
#include "cloud/request.h"
#include "logging/log.h"
#include "supervision/thread_main.h"
#include "support.h"

class Actuation : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::journal_enable(true);
  }
};

using Journal = std::vector<std::string>;

// The log in a temporary base directory of its own, read back level by level.
class TestLog {
 public:
  TestLog() { support::start_logging(dir_.path()); }
  ~TestLog() { my_log_close(); }

  // The messages of the lines at one level (as the log writes it, e.g. "DEBUG"), in order.
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    const std::string tag = "[" + level + "] ";
    for (const std::string& line : support::log_lines(dir_.path())) {
      std::size_t at = line.find(tag);
      if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
  }

 private:
  support::TempDir dir_;
};

// "op(a,b)" as the simulated board's journal writes it.
inline std::string call(const char* op, std::initializer_list<long> args) {
  std::string text = std::string(op) + "(";
  bool first = true;
  for (long a : args) {
    if (!first) text += ",";
    text += std::to_string(a);
    first = false;
  }
  return text + ")";
}

inline std::string pwm(int pin, int duty) { return call("pwmWrite", {pin, duty}); }
inline std::string dw(int pin, int level) { return call("digitalWrite", {pin, level}); }

// A drive command record: type 3, mode, value, 0.
inline std::array<uint8_t, 4> command(uint8_t mode, uint8_t value) { return {3, mode, value, 0}; }

// The journal of one action alone.
template <typename F>
Journal journal_of_action(F&& action) {
  sim::journal_clear();
  action();
  return sim::journal();
}

// Car steering: the bands of the left and right ladders, and the duty of each angle they use.
struct SteeringBand {
  int lo, hi, left_angle, right_angle;
};
inline const std::vector<SteeringBand>& steering_bands() {
  static const std::vector<SteeringBand> bands = {
      {0, 44, 90, 90},     {45, 51, 110, 70},   {52, 57, 120, 66},   {58, 63, 130, 62},
      {64, 69, 130, 55},   {70, 75, 140, 45},   {76, 81, 145, 40},   {82, 87, 150, 30},
      {88, 93, 150, 30},   {94, 100, 160, 20},  {101, 107, 170, 10}, {108, 120, 180, 0},
  };
  return bands;
}

struct AngleDuty {
  int angle, duty;
};
inline const std::vector<AngleDuty>& steering_duties() {
  static const std::vector<AngleDuty> duties = {
      {0, 25},    {10, 30},   {20, 36},   {30, 41},   {40, 47},   {45, 50},   {55, 55},
      {62, 59},   {66, 61},   {70, 63},   {90, 75},   {110, 86},  {120, 91},  {130, 97},
      {140, 102}, {145, 105}, {150, 108}, {160, 113}, {170, 119}, {180, 125},
  };
  return duties;
}

inline int steering_duty_of(int angle) {
  for (const AngleDuty& d : steering_duties()) {
    if (d.angle == angle) return d.duty;
  }
  ADD_FAILURE() << "no duty listed for angle " << angle;
  return -1;
}
