// Small parts for the bus tests: a listener that writes down what travels on the wires, and a
// slave that answers the read phase of a register read with a fixed word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "board/sim.h"

// Writes the bus as text: "S" START, "Sr" repeated START, "P" STOP, and each byte as two hex
// digits followed by "+" when SDA was low in its acknowledge slot, "-" when high. Never drives.
class BusListener : public sim::Device {
 public:
  BusListener(int sda = 0, int scl = 1) : sda_pin_(sda), scl_pin_(scl) {}

  void wire_changed(int pin, int level, uint64_t) override {
    if (pin == sda_pin_) {
      if (scl_ && sda_ && !level) condition(open_ ? "Sr" : "S");
      if (scl_ && !sda_ && level) {
        condition("P");
        open_ = false;
      }
      sda_ = level;
    } else if (pin == scl_pin_) {
      scl_ = level;
      if (level && open_) bit(sda_);
    }
  }
  int drives(int) const override { return -1; }

  const std::string& text() const { return text_; }
  // Forgets everything so far, an open transaction included.
  void clear() {
    text_.clear();
    open_ = false;
  }

 private:
  void condition(const char* what) {
    if (!text_.empty()) text_ += " ";
    text_ += what;
    open_ = true;
    bits_ = 0;
    byte_ = 0;
  }
  void bit(int level) {
    if (bits_ < 8) {
      byte_ = static_cast<uint8_t>((byte_ << 1) | level);
      ++bits_;
      return;
    }
    char hex[8];
    snprintf(hex, sizeof hex, " %02X%c", byte_, level ? '-' : '+');
    text_ += hex;
    bits_ = 0;
    byte_ = 0;
  }

  int sda_pin_, scl_pin_;
  int sda_ = 1, scl_ = 1;
  bool open_ = false;
  int bits_ = 0;
  uint8_t byte_ = 0;
  std::string text_;
};

// Drives `word` (high byte, then low byte) in the two bytes that follow the address after a
// repeated START, whatever the address and register; silent otherwise. Changes SDA only while
// SCL is low, as a slave does.
class WordSlave : public sim::Device {
 public:
  explicit WordSlave(uint16_t word) : word_(word) {}

  void wire_changed(int pin, int level, uint64_t) override {
    if (pin == 0) {
      if (scl_ && sda_ && !level) {
        clocks_ = open_ ? 0 : -1;
        open_ = true;
      }
      if (scl_ && !sda_ && level) {
        open_ = false;
        clocks_ = -1;
      }
      sda_ = level;
    } else if (pin == 1) {
      scl_ = level;
      if (level && clocks_ >= 0) ++clocks_;
    }
  }

  int drives(int pin) const override {
    if (pin != 0 || clocks_ < 0) return -1;
    int n = scl_ ? clocks_ : clocks_ + 1;  // the clock under way, or the next one
    int bit = -1;
    if (n >= 10 && n <= 17) bit = 15 - (n - 10);  // clocks 1..9 carry the address and its ack
    if (n >= 19 && n <= 26) bit = 7 - (n - 19);   // clock 18 is the master's ack
    if (bit < 0) return -1;
    return ((word_ >> bit) & 1) ? -1 : 0;
  }

 private:
  uint16_t word_;
  int sda_ = 1, scl_ = 1;
  bool open_ = false;
  int clocks_ = -1;
};
