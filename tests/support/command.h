// The JSON of the commands the tests and the bench send on a unit's command topic: drive, pin
// and control messages, with the head fields a sender may add.
#pragma once

#include <cstdint>

#include <optional>
#include <string>

namespace support {

// What a sender may add to a command's head; each field is left out unless set.
class Head {
 public:
  Head& ts(int64_t epoch_ms);
  Head& ttl(double ms);  // a double, so that a test can send one that is no whole number
  Head& seq(int64_t n);
  Head& driver(const std::string& name);
  // The unit clock's epoch learned by the time handshake.
  Head& epoch(const std::string& epoch);
  // Members written as they are (",\"seq\":-1"): for a value of the wrong kind or shape.
  Head& raw(const std::string& members);
  // The members after message_type: "" or ",\"ts\":...".
  std::string members() const;

 private:
  std::optional<int64_t> ts_, seq_;
  std::optional<double> ttl_;
  std::optional<std::string> driver_, epoch_;
  std::string raw_;
};

// A drive command (message_type 3 unless given): pwm_ctrl with mode, type 1 and val.
std::string drive_command(int mode, int val, const Head& head = {}, int message_type = 3);
// A pin command (message_type 4): pin_setctrl with pin and val.
std::string pin_command(int pin, int val, const Head& head = {});
// A command with empty controls: {"head":{...},"body":{"pwm_ctrl":{},"pin_setctrl":{}}}.
std::string plain_command(int message_type, const Head& head = {});
// A message with a head of that type, then `rest` as it is (",\"body\":{...}" or "").
std::string control_command(int message_type, const Head& head = {}, const std::string& rest = "");
// The payload of a control request (on "<control_topic>/<name>"): {"head":{...}} then `rest`.
std::string control_request(const Head& head = {}, const std::string& rest = "");

// A re-arm request naming the latch with that identity: {"head":{...},"body":{"latch":N}}.
std::string rearm_request(uint32_t latch, const Head& head = {});
// The identity of the latch a status shows ("latch":N), or 0.
uint32_t status_latch(const std::string& status);

// A JSON string literal of the text, quotes included.
std::string json_string(const std::string& text);
// Milliseconds since the epoch, as head.ts counts them.
int64_t epoch_ms();

}  // namespace support
