// How far each sender's stamps were from the unit's clock at arrival (its clock's offset plus
// the delay on the way), as the freshness check measured them, for the diagnostics answer. At
// most kSendersNoted senders, the one heard from longest ago goes first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kSendersNoted = 16;

struct SenderClock {
  std::string sender;  // head.driver, "" for the senders that name none
  int64_t age_ms = 0;  // the unit's clock minus the stamp, at the last stamped message
  bool epoch = false;  // stamped on the unit's clock (after a handshake)
  int64_t at_ms = 0;   // the unit's clock then
};

void sender_clock_note(const std::string& sender, int64_t age_ms, bool epoch, int64_t now_ms);
std::vector<SenderClock> sender_clocks();
void sender_clock_reset();
