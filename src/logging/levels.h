// The six levels of the log, numbered as the configuration language numbers them, so that a
// rule's "warn" takes warn and everything above it.
#pragma once

#include <string>

namespace logging {

enum Level { kDebug = 20, kInfo = 40, kNotice = 60, kWarn = 80, kError = 100, kFatal = 120 };

// The level a configuration names ("debug" ... "fatal"); false for any other name.
bool level_named(const std::string& name, int& level);
// "DEBUG" ... "FATAL" (%V), and "debug" ... "fatal" (%v).
const char* level_upper(int level);
const char* level_lower(int level);

}  // namespace logging
