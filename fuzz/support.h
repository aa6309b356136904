// What the fuzz targets share: a private base directory that each run empties again, settings
// from that directory and nothing else, and a log that formats every line and keeps none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fuzz {

// A new directory for this process under $TMPDIR (else /tmp), ending in "/", removed at exit.
// Ends the process when it cannot be made: no target may run outside one.
std::string make_temp_dir(const char* target);
// Removes everything inside a directory except the names in `keep`; the directory stays.
void empty_dir(const std::string& dir, const std::vector<std::string>& keep = {});
// Writes the whole file (mode 0600) or ends the process.
void write_file(const std::string& path, const void* data, size_t size);
void write_file(const std::string& path, const std::string& text);
// The first line of a file (up to 255 bytes, line ending kept), or "" when it cannot be read.
std::string first_line(const std::string& path);

// Takes every RCUNIT_ variable out of the environment, then sets base_dir and the given
// settings (key, value) and loads them; ends the process when they are refused.
void load_settings(const std::string& base, const std::vector<std::pair<std::string, std::string>>& values = {});
// The logger on a configuration that sends every level to /dev/null, so that each log call
// renders its line as the program does without a log that grows.
void start_quiet_log(const std::string& base);

// Ends the process with a message naming the broken expectation (libFuzzer keeps the input).
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
