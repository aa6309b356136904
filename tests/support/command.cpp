/*
 * Assembles command messages as JSON text by plain concatenation. Head gathers optional fields
 * through chained setters, and members() renders them for control_command and control_request, on
 * which the drive, pin, plain and re-arm builders rest. Nothing checks `rest` or raw members, so
 * tests can also send malformed messages.
 */
#include "command.h"

#include <regex>

#include <chrono>
#include <cstdio>

namespace support {

Head& Head::ts(int64_t epoch_ms) {
  ts_ = epoch_ms;
  return *this;
}

Head& Head::ttl(double seconds) {
  ttl_ = seconds;
  return *this;
}

Head& Head::seq(int64_t n) {
  seq_ = n;
  return *this;
}

Head& Head::driver(const std::string& name) {
  driver_ = name;
  return *this;
}

Head& Head::epoch(const std::string& epoch) {
  epoch_ = epoch;
  return *this;
}

Head& Head::raw(const std::string& members) {
  // Repeated calls add up, whereas the other setters replace their value.
  raw_ += members;
  return *this;
}

std::string Head::members() const {
  // Each part brings its own leading comma, in a fixed order whatever the order of the calls: ts 5
  // and seq 2 give ,"ts":5,"seq":2.
  std::string out;
  if (ts_) out += ",\"ts\":" + std::to_string(*ts_);
  if (ttl_) {
    char b[32];
    // 17 significant digits bring a double back exactly.
    snprintf(b, sizeof b, "%.17g", *ttl_);
    out += ",\"ttl\":" + std::string(b);
  }
  if (seq_) out += ",\"seq\":" + std::to_string(*seq_);
  if (driver_) out += ",\"driver\":" + json_string(*driver_);
  if (epoch_) out += ",\"epoch\":" + json_string(*epoch_);
  return out + raw_;
}

std::string control_command(int message_type, const Head& head, const std::string& rest) {
  return "{\"head\":{\"message_type\":" + std::to_string(message_type) + head.members() + "}" + rest + "}";
}

std::string control_request(const Head& head, const std::string& rest) {
  std::string members = head.members();
  // No member precedes these, so the leading comma is cut off; raw members must therefore start
  // with one.
  return "{\"head\":{" + (members.empty() ? "" : members.substr(1)) + "}" + rest + "}";
}

std::string rearm_request(uint32_t latch, const Head& head) {
  return control_request(head, ",\"body\":{\"latch\":" + std::to_string(latch) + "}");
}

uint32_t status_latch(const std::string& status) {
  std::smatch m;
  static const std::regex latch(R"("latch":(\d+))");
  // Takes the first match and allows no space after the colon.
  return std::regex_search(status, m, latch) ? static_cast<uint32_t>(std::stoul(m[1])) : 0;
}

std::string drive_command(int mode, int val, const Head& head, int message_type) {
  return control_command(message_type, head,
                         R"(,"body":{"pwm_ctrl":{"mode":)" + std::to_string(mode) + R"(,"type":1,"val":)" +
                             std::to_string(val) + R"(},"pin_setctrl":{}})");
}

std::string pin_command(int pin, int val, const Head& head) {
  return control_command(4, head,
                         R"(,"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) + R"(,"val":)" +
                             std::to_string(val) + "}}");
}

std::string plain_command(int message_type, const Head& head) {
  return control_command(message_type, head, R"(,"body":{"pwm_ctrl":{},"pin_setctrl":{}})");
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace support
