// The formats of the configuration language: read once from their text, then rendered for every
// line. Conversions: %d(...) with strftime text and %ms / %us, %V, %v, %m, %n, %c, %F, %L, %U,
// %p, %t and %%, each with an optional width (at most 1024) and "-" for left alignment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// A %d(...) conversion, split so that only what changes within a second is rendered per line:
// 's' strftime text, 'm' milliseconds, 'u' microseconds.
struct DatePart {
  char kind;
  std::string text;
};

// One conversion of a format.
struct Piece {
  char kind;  // 'l' literal, 'd' date, or the conversion letter
  std::string text;
  int width = 0;
  bool left = false;
  std::vector<DatePart> date;
  uint64_t date_id = 0;  // names the conversion in the threads' caches
};
using Format = std::vector<Piece>;

// What one line is made of.
struct Event {
  int level;
  const char* func;
  int line;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// false for a conversion the language does not have, a width over 1024 or an unclosed %d(.
bool parse_format(const std::string& text, Format& out);
// Appends the line of `e` in `format` to `out`.
void render(const Format& format, const Event& e, std::string& out);

}  // namespace logging
