/*
 * Picks the newest lines at or above a level from the end of a log file. log_tail reads a bounded
 * block from the end and log_tail_of walks it backwards line by line, asking log_line_level for
 * each level.
 */
#include "logging/log_tail.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/handles.h"
#include "logging/excerpt.h"
#include "logging/levels.h"

using namespace logging;

int log_line_level(const std::string& line) {
  // The level stands in brackets within the line's first fields (after the date and time).
  size_t open = line.find('[');
  // After a date such as "2024-05-01 12:00:00.123 " the bracket stands at index 24. A bracket
  // further along belongs to the message.
  if (open == std::string::npos || open > 40) return 0;
  size_t close = line.find(']', open);
  // The longest name, NOTICE, puts the brackets 7 apart.
  if (close == std::string::npos || close - open > 8) return 0;
  std::string name = line.substr(open + 1, close - open - 1);
  for (int level : {kDebug, kInfo, kNotice, kWarn, kError, kFatal})
    if (name == level_upper(level)) return level;
  return 0;
}

std::vector<std::string> log_tail_of(const std::string& text, int level, size_t lines) {
  std::vector<std::string> picked;
  size_t end = text.size();
  // Without this the final newline would count as an empty last line.
  if (end > 0 && text[end - 1] == '\n') --end;
  while (end > 0 && picked.size() < lines) {
    size_t nl = text.rfind('\n', end - 1);
    size_t begin = nl == std::string::npos ? 0 : nl + 1;
    // A first line that the read cut short is no line of its own.
    if (nl == std::string::npos && begin == 0 && text.size() >= kTailReadBytes) break;
    std::string line = text.substr(begin, end - begin);
    int at = log_line_level(line);
    if (at >= level || (at == 0 && level <= kDebug)) picked.push_back(log_excerpt(line, kTailLineBytes));
    if (nl == std::string::npos) break;
    end = nl;
  }
  // Collected newest first, so reversed here.
  return std::vector<std::string>(picked.rbegin(), picked.rend());
}

std::vector<std::string> log_tail(const std::string& path, int level, size_t lines) {
  FileHandle f(fopen(path.c_str(), "rb"));
  if (!f) return {};
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  size_t size = static_cast<size_t>(st.st_size);
  size_t from = size > kTailReadBytes ? size - kTailReadBytes : 0;
  if (fseeko(f.get(), static_cast<off_t>(from), SEEK_SET) != 0) return {};
  std::string text(size - from, '\0');
  // Keeps only what was really read, should the file have shrunk since fstat.
  text.resize(fread(&text[0], 1, text.size(), f.get()));
  return log_tail_of(text, level, lines);
}
