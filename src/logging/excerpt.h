// Outside text (a payload, a reply, a file's content) made fit for one log line or one line on
// the standard error, so that no sender can flood the log or forge a line in it.
#pragma once

#include <cstddef>
#include <string>

// At most `limit` bytes of the escaped text of data[0..length), then, when the data did not all
// fit, " ... (N more bytes)" with N the number of bytes of `data` left out.
// Escaped: newline as \n, carriage return as \r, tab as \t, a backslash as \\, every other byte
// below 0x20 and 0x7f as \xHH, the C1 control characters U+0080..U+009F as \u00HH, and every byte
// that is not part of valid UTF-8 as \xHH. Valid UTF-8 stays as it is and is never cut within a
// character; NUL bytes are data like any other.
std::string log_excerpt(const char* data, size_t length, size_t limit = 256);
std::string log_excerpt(const std::string& text, size_t limit = 256);
