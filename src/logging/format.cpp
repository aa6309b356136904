/*
 * Turns a format text into a list of pieces once, then renders that list for each line.
 * parse_format checks the text and hands date patterns to split_date, which separates the
 * sub-second parts from the strftime text. render walks the pieces in order and appends to the
 * caller's buffer. For dates it goes through render_date, which keeps strftime results per thread
 * and calls localtime_r and strftime only on a cache miss. The id given at parsing ties a date
 * piece to those caches.
 */
#include "logging/format.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>

#include "logging/levels.h"

namespace logging {
namespace {

// A width beyond this is a broken configuration, not a layout: it would make every line huge.
constexpr int kMaxWidth = 1024;

// The strftime parts of one date conversion rendered for one second, kept by each thread for
// the lines of that second (two conversions at a time: a file rule and a console rule).
struct DateCache {
  // 0 marks an empty slot: the ids handed out start at 1, so a fresh cache matches no parsed date.
  uint64_t id = 0;
  long long second = LLONG_MIN;
  std::vector<std::string> texts;
};
// Shared by all parses, so a format parsed later never hits texts cached for an earlier one.
std::atomic<uint64_t> g_next_date_id{1};

// Pads but never cuts: text at or over the width goes out whole, and width 0 means no padding.
// With width 6 and left set, "INFO" becomes "INFO" and two spaces.
void append_padded(std::string& out, std::string_view s, const Piece& p) {
  size_t width = static_cast<size_t>(p.width);
  if (s.size() >= width) {
    out += s;
  } else if (p.left) {
    out += s;
    out.append(width - s.size(), ' ');
  } else {
    out.append(width - s.size(), ' ');
    out += s;
  }
}

// Fills the buffer from the right, which gives the leading zeros: value 7 with 3 digits yields
// "007". digits must not exceed the 8 bytes of buf.
void append_digits(std::string& out, long long value, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, digits);
}

// %ms and %us are the logger's own; strftime would read them as %m and %u.
std::vector<DatePart> split_date(const std::string& pattern) {
  // "%S.%ms" becomes 's' "%S.", then 'm', then a closing 's' with empty text.
  std::vector<DatePart> parts;
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "%ms") == 0 || pattern.compare(i, 3, "%us") == 0) {
      parts.push_back({'s', text});
      parts.push_back({pattern[i + 1], ""});
      text.clear();
      i += 2;
    } else {
      text += pattern[i];
    }
  }
  parts.push_back({'s', text});
  return parts;
}

void render_date(const Piece& p, std::chrono::system_clock::time_point t, std::string& out) {
  long long us_total = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long second = us_total / 1000000;
  long long us = us_total % 1000000;
  thread_local DateCache caches[2];
  // The slot used last stays in front. On a miss in both, the one overwritten is the slot used
  // longer ago.
  if (caches[0].id != p.date_id) std::swap(caches[0], caches[1]);
  DateCache& cache = caches[0];
  if (cache.id != p.date_id || cache.second != second) {
    time_t secs = static_cast<time_t>(second);
    struct tm local {};
    localtime_r(&secs, &local);
    cache.texts.clear();
    for (const DatePart& part : p.date) {
      // texts holds the 's' parts alone, in their order; the loop below counts them the same way.
      if (part.kind != 's') continue;
      char buf[256];
      // strftime returns 0 when the result does not fit, so such a part adds nothing to the line.
      size_t n = part.text.empty() ? 0 : strftime(buf, sizeof buf, part.text.c_str(), &local);
      cache.texts.emplace_back(buf, n);
    }
    cache.id = p.date_id;
    cache.second = second;
  }
  size_t text = 0;
  for (const DatePart& part : p.date) {
    if (part.kind == 's') {
      out += cache.texts[text++];
    } else if (part.kind == 'm') {
      // With us = 45678, milliseconds print as "045" and microseconds as "045678".
      append_digits(out, us / 1000, 3);
    } else {
      append_digits(out, us, 6);
    }
  }
}

long thread_number() {
  // The system call runs once per thread; later lines reuse the number.
  thread_local long tid = static_cast<long>(syscall(SYS_gettid));
  return tid;
}

}  // namespace

void render(const Format& format, const Event& e, std::string& out) {
  for (const Piece& p : format) {
    switch (p.kind) {
      case 'l': out += p.text; break;
      case 'd':
        if (p.width == 0) {
          render_date(p, e.time, out);
        } else {
          // Padding needs the length of the finished date, hence the detour through a string of
          // its own.
          std::string date;
          render_date(p, e.time, date);
          append_padded(out, date, p);
        }
        break;
      case 'V': append_padded(out, level_upper(e.level), p); break;
      case 'v': append_padded(out, level_lower(e.level), p); break;
      case 'm': append_padded(out, e.message, p); break;
      case 'n': out += '\n'; break;
      case 'c': append_padded(out, "my_log", p); break;
      case 'F': append_padded(out, "log.cpp", p); break;
      case 'L': append_padded(out, std::to_string(e.line), p); break;
      case 'U': append_padded(out, e.func, p); break;
      case 'p': append_padded(out, std::to_string(getpid()), p); break;
      case 't': append_padded(out, std::to_string(thread_number()), p); break;
      case '%': out += '%'; break;
    }
  }
}

// On false, out may already hold the pieces before the error, so the caller must not render it.
bool parse_format(const std::string& text, Format& out) {
  out.clear();
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) out.push_back({'l', literal, 0, false, {}, 0});
    literal.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      literal += text[i];
      continue;
    }
    flush_literal();
    Piece p{};
    size_t j = i + 1;
    if (j < text.size() && text[j] == '-') {
      p.left = true;
      ++j;
    }
    while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) {
      p.width = p.width * 10 + (text[j++] - '0');
      // Checked at each digit, so the int cannot overflow however long the number is.
      if (p.width > kMaxWidth) return false;
    }
    if (j >= text.size()) return false;
    char c = text[j];
    if (c == 'd') {
      p.kind = 'd';
      std::string pattern = "%Y-%m-%d %H:%M:%S";
      if (j + 1 < text.size() && text[j + 1] == '(') {
        // The first ')' ends the pattern, so a date pattern cannot contain one.
        size_t close = text.find(')', j + 2);
        if (close == std::string::npos) return false;
        pattern = text.substr(j + 2, close - j - 2);
        j = close;
      }
      p.date = split_date(pattern);
      p.date_id = g_next_date_id++;
    } else if (std::strchr("VvmncFLUpt%", c)) {
      p.kind = c;
    } else {
      return false;
    }
    out.push_back(p);
    i = j;
  }
  flush_literal();
  return true;
}

}  // namespace logging
