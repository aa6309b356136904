// Texts for error lines, so that whatever a file or a setting holds stays one short line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The bytes of text[0..size) with anything but printable ASCII shown as \xNN (lower-case hex).
std::string printable_ascii(const char* text, size_t size);
inline std::string printable_ascii(const std::string& text) { return printable_ascii(text.data(), text.size()); }

// The length of the printable UTF-8 character at the start of `text` (of `size` bytes): 1 to 4,
// or 0 for a control character, a byte that starts no valid sequence, or size 0.
size_t printable_utf8_length(const char* text, size_t size);
// `text` with every byte that is not part of a printable UTF-8 character shown as \xNN.
std::string printable_utf8(const char* text, size_t size);
// `text` as it is where it is valid UTF-8, control characters included (for a JSON writer, which
// escapes them itself); a NUL and every byte of no valid sequence shown as \xNN.
std::string valid_utf8(const char* text, size_t size);

// What a file of this mode is when it is not a regular one: "a directory", "a FIFO", ...
const char* file_type(mode_t mode);
