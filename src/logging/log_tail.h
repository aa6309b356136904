// The last lines of the log file at a level and above, for the diagnostics answer: read from
// the end of the file, at most kTailReadBytes of it, each line escaped as the log's excerpts are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kTailReadBytes = 4 * 1024 * 1024;
constexpr size_t kTailLineBytes = 1024;

// The level of a line as the log writes it ("... [WARN] ..."), 0 when it shows none.
int log_line_level(const std::string& line);
// Of `text` (whole lines, the first one perhaps cut), the last `lines` lines of `level` and above,
// oldest first, escaped. A line that shows no level counts only when `level` is debug.
std::vector<std::string> log_tail_of(const std::string& text, int level, size_t lines);
// The same from the file at `path`; empty when it cannot be read.
std::vector<std::string> log_tail(const std::string& path, int level, size_t lines);
