/*
 * Turns raw bytes into text fit for display: acceptable characters pass unchanged, other bytes
 * become \xNN. The UTF-8 functions share one validator, utf8_length, which measures the character
 * at a position; kept_utf8 steps through the input with it, and a flag decides whether control
 * characters pass. A backslash in the input is copied as it is, so the result cannot be turned
 * back into the original bytes with certainty.
 */
#include "base/text.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::string printable_ascii(const char* text, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // Without the cast, a byte such as 0xe9 would be negative where char is signed and would print
    // as ffffffe9.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

const char* file_type(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  // S_ISREG is not tested, so a regular file would get this answer too.
  return "of an unknown type";
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 for none; `controls`: control
// characters (C0, DEL, C1) count as characters too.
size_t utf8_length(const char* text, size_t size, bool controls) {
  if (size == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  unsigned char c = p[0];
  if (c < 0x80) return controls || (c >= 0x20 && c != 0x7f) ? 1 : 0;
  // 0xc0 and 0xc1 could only begin overlong forms, and lead bytes above 0xf4 only code points past
  // U+10FFFF.
  size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || size < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (!continuation(p[i])) return 0;
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF, no C1 control characters.
  if (c == 0xe0 && p[1] < 0xa0) return 0;
  // For example ed a0 80 would decode to the surrogate U+D800.
  if (c == 0xed && p[1] >= 0xa0) return 0;
  if (c == 0xf0 && p[1] < 0x90) return 0;
  if (c == 0xf4 && p[1] >= 0x90) return 0;
  if (!controls && c == 0xc2 && p[1] < 0xa0) return 0;
  return len;
}

std::string kept_utf8(const char* text, size_t size, bool controls) {
  std::string out;
  for (size_t i = 0; i < size;) {
    // NUL is caught here because utf8_length accepts it when controls are allowed.
    size_t n = text[i] == '\0' ? 0 : utf8_length(text + i, size - i, controls);
    if (n > 0) {
      out.append(text + i, n);
      i += n;
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += esc;
      // Only one byte is passed over, so a character right after a broken lead survives: e2 41
      // becomes \xe2 and then A.
      ++i;
    }
  }
  return out;
}

}  // namespace

size_t printable_utf8_length(const char* text, size_t size) { return utf8_length(text, size, false); }

std::string printable_utf8(const char* text, size_t size) { return kept_utf8(text, size, false); }

std::string valid_utf8(const char* text, size_t size) { return kept_utf8(text, size, true); }
