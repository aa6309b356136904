// Texts for error lines, so that whatever a file or a setting holds stays one short line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The bytes of text[0..size) with anything but printable ASCII shown as \xNN (lower-case hex).
std::string printable_ascii(const char* text, size_t size);
inline std::string printable_ascii(const std::string& text) { return printable_ascii(text.data(), text.size()); }

// What a file of this mode is when it is not a regular one: "a directory", "a FIFO", ...
const char* file_type(mode_t mode);
