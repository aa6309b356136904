// Outside text (a payload, a reply, a file's content) made fit for one log line or one line on
// the standard error, so that no sender can flood the log or forge a line in it.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kExcerptLimit = 256;

// How an excerpt shows the bytes it escapes and the bytes it left out.
enum class ExcerptStyle {
  // Newline as \n, carriage return as \r, tab as \t, a backslash as \\, every other byte below
  // 0x20 and 0x7f as \xHH, the C1 control characters U+0080..U+009F as \u00HH, and every byte that
  // is not part of valid UTF-8 as \xHH; " ... (N more bytes)" after a cut.
  kLog,
  // Every byte that is not part of a printable UTF-8 character (a C1 control character's two
  // bytes included) as \xhh in lower case, a backslash as it is; "... (N more bytes cut)" after a
  // cut. How the configuration reply has always been shown.
  kReply,
};

// At most `limit` bytes of the escaped text of data[0..length), then, when the data did not all
// fit, the tail of `style` with N the number of bytes of `data` left out. Valid UTF-8 stays as
// it is and is never cut within a character, nor is an escape; NUL bytes are data like any
// other.
std::string log_excerpt(const char* data, size_t length, size_t limit = kExcerptLimit,
                        ExcerptStyle style = ExcerptStyle::kLog);
std::string log_excerpt(const std::string& text, size_t limit = kExcerptLimit, ExcerptStyle style = ExcerptStyle::kLog);
