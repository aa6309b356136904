// The emergency stop's file, base_path("estop.latch"): its presence is the latch, its one line
// ({"cause":"message","reason":"...","latch":7,"driver":"console-1"}) says which latch and why.
// Motion's own.
#pragma once

#include <cstdint>
#include <string>

struct LatchRecord {
  std::string cause = "message";  // "message", "input", "battery" or "safe mode"
  std::string reason;
  std::string driver;  // who sent the latching message, or ""
  uint32_t id = 0;     // the latch's identity; 0 in a file of an earlier version
};

std::string latch_file_path();
// The first latch's identity in this run, drawn at random (below 2^30, never 0) so that a re-arm
// meant for a latch of an earlier run names another one; each later latch counts one up.
uint32_t latch_first_id();
// Written durably (on disk before it returns): 0, or -1 with errno set.
int latch_file_write(const LatchRecord& record);
// Removed durably: 0 (also when there was none), or -1 with errno set.
int latch_file_remove();
// true when the file is there, whatever it holds; `record` gets what it says: cause "message"
// and no identity when it says nothing readable (a damaged latch still stops the unit).
bool latch_file_read(LatchRecord& record);
