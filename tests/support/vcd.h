// The simulated board's Value Change Dump read back, as a finished file or line by line as it
// grows (the board flushes as it goes).
#pragma once

#include <cstdint>

#include <map>
#include <string>
#include <vector>

namespace support {

struct Change {
  uint64_t t;  // microseconds from the trace's start
  long value;  // -1 for x/z
};

// One dump read a line at a time: the header's variables and time zero, then the changes.
class VcdParser {
 public:
  // Takes one line without its newline. When it is a change of a declared signal, sets `change`
  // and returns that signal's name; otherwise returns nullptr.
  const std::string* feed(const std::string& line, Change& change);
  // "$enddefinitions" has been read.
  bool header_done() const { return header_done_; }
  // The monotonic time (ns) of t = 0, from "$comment monotonic_ns N $end"; -1 when none.
  int64_t zero_ns() const { return zero_ns_; }
  bool declares(const std::string& name) const;

 private:
  std::map<std::string, std::string> names_;  // identifier -> name
  bool header_done_ = false;
  int64_t zero_ns_ = -1;
  uint64_t t_ = 0;
};

// Per signal name, its values in time order. A line not yet ended is left out: the file may be
// read while it is written.
std::map<std::string, std::vector<Change>> read_vcd(const std::string& path);
// The last value of a signal, -1 before any (or without the file).
long vcd_last(const std::string& path, const std::string& signal);
// The monotonic time (ns) of the trace's t = 0, as its header names it; -1 when it does not.
int64_t vcd_zero_ns(const std::string& path);

}  // namespace support
