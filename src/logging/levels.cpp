/*
 * Maps level names to numbers and numbers back to names for the configuration reader and the
 * formats.
 */
#include "logging/levels.h"

#include <map>

namespace logging {

bool level_named(const std::string& name, int& level) {
  // Built once, at the first call. The match is case-sensitive, and level stays untouched when the
  // name is unknown.
  static const std::map<std::string, int> names = {
      {"debug", kDebug}, {"info", kInfo},   {"notice", kNotice},
      {"warn", kWarn},   {"error", kError}, {"fatal", kFatal}};
  auto it = names.find(name);
  if (it == names.end()) return false;
  level = it->second;
  return true;
}

const char* level_upper(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kNotice: return "NOTICE";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    // A number outside the enum also prints as FATAL, so the result is never null.
    default: return "FATAL";
  }
}

const char* level_lower(int level) {
  switch (level) {
    case kDebug: return "debug";
    case kInfo: return "info";
    case kNotice: return "notice";
    case kWarn: return "warn";
    case kError: return "error";
    default: return "fatal";
  }
}

}  // namespace logging
