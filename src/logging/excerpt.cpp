/*
 * Builds the excerpt piece by piece, a piece being one plain byte, one whole UTF-8 character or
 * one escape. Each piece is appended whole or not at all, and the first that does not fit ends the
 * loop; the bytes left from there are counted in the tail.
 */
#include "logging/excerpt.h"

#include <cstdio>

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of two or more bytes at s, or 0 (overlong forms,
// surrogates and code points above U+10FFFF are not valid).
size_t utf8_length(const unsigned char* s, size_t available) {
  unsigned char c = s[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would be a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the data is not read past it.
  if (available < n || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (!continuation(s[i])) return 0;
  return n;
}

}  // namespace

std::string log_excerpt(const char* data, size_t length, size_t limit, ExcerptStyle style) {
  const bool reply = style == ExcerptStyle::kReply;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length < limit ? length : limit);
  size_t i = 0;
  while (i < length) {
    char escaped[8];
    const char* piece = escaped;
    size_t piece_length = 0, consumed = 1;
    unsigned char c = s[i];
    size_t sequence = c >= 0x80 ? utf8_length(s + i, length - i) : 0;
    bool c1 = sequence == 2 && c == 0xC2 && s[i + 1] <= 0x9F;
    if (c1 && !reply) {
      piece_length = static_cast<size_t>(snprintf(escaped, sizeof escaped, "\\u%04X", s[i + 1]));
      consumed = 2;
    } else if (sequence && !c1) {
      piece = data + i;
      piece_length = consumed = sequence;
    } else if (!reply && (c == '\n' || c == '\r' || c == '\t' || c == '\\')) {
      escaped[0] = '\\';
      escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\';
      piece_length = 2;
    } else if (c < 0x20 || c >= 0x7F) {
      piece_length = static_cast<size_t>(snprintf(escaped, sizeof escaped, reply ? "\\x%02x" : "\\x%02X", c));
    } else {
      piece = data + i;
      piece_length = 1;
    }
    // The tail is not counted in the limit. With limit 5, "abcd" and a newline in kLog style stop
    // at 4 + 2 > 5 and give "abcd ... (1 more bytes)".
    if (out.size() + piece_length > limit) break;
    out.append(piece, piece_length);
    i += consumed;
  }
  if (i < length) {
    std::string left_out = std::to_string(length - i);
    out += reply ? "... (" + left_out + " more bytes cut)" : " ... (" + left_out + " more bytes)";
  }
  return out;
}

std::string log_excerpt(const std::string& text, size_t limit, ExcerptStyle style) {
  return log_excerpt(text.data(), text.size(), limit, style);
}
