/*
 * Turns the JSON bodies of the three requests into their ask structures, checking field by field
 * and stopping at the first that is wrong, with the reason in `why`. An absent field leaves the
 * structure's value as it was, so callers pass a freshly constructed one to get the defaults.
 * After a false return the structure may be partly filled and must not be acted on.
 */
#include "messaging/diag_request.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

#include "logging/excerpt.h"
#include "logging/levels.h"

namespace {

// Position i is the name of bit 1u << i in DiagPart; the two must be changed together.
const char* const kPartNames[kPartCount] = {"identity", "motion", "counters", "faults",
                                            "log",      "link",   "host",     "settings"};

// A whole number from `low` to `high` in item `name` of `body`: absent (true, unchanged), or
// false with `why`.
bool whole(const cJSON* body, const char* name, int low, int high, int& out, std::string& why) {
  // cJSON returns null for a null body too, so a request without a body reads as one with every
  // field absent.
  const cJSON* item = cJSON_GetObjectItem(body, name);
  if (!item) return true;
  // NAN stands for any item that is not a number, so the one test below refuses it as well. The
  // range is checked before the cast, which would be undefined for a value outside int; 2.0
  // passes, 2.5 does not.
  double v = cJSON_IsNumber(item) ? item->valuedouble : NAN;
  if (!std::isfinite(v) || v != std::floor(v) || v < low || v > high) {
    why = std::string("body.") + name + " is not a whole number from " + std::to_string(low) + " to " +
          std::to_string(high);
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool level_of(const cJSON* body, int& out, bool& given, std::string& why) {
  const cJSON* item = cJSON_GetObjectItem(body, "level");
  // Lets log_ask_read tell an absent level from one that was sent.
  given = item != nullptr;
  if (!item) return true;
  if (!cJSON_IsString(item) || !logging::level_named(item->valuestring, out)) {
    std::string shown = cJSON_IsString(item) ? log_excerpt(item->valuestring, strlen(item->valuestring), 64) : "";
    why = "body.level " + (shown.empty() ? std::string("is not a text") : "\"" + shown + "\" is not a level") +
          ": debug, info, notice, warn, error or fatal";
    return false;
  }
  return true;
}

bool flag(const cJSON* body, const char* name, bool& out, std::string& why) {
  const cJSON* item = cJSON_GetObjectItem(body, name);
  if (!item) return true;
  if (!cJSON_IsBool(item)) {
    why = std::string("body.") + name + " is not true or false";
    return false;
  }
  out = cJSON_IsTrue(item);
  return true;
}

bool object_or_none(const cJSON* body, std::string& why) {
  // An absent body is accepted, but a JSON null is an item of its own and is refused.
  if (!body || cJSON_IsObject(body)) return true;
  why = "body is not an object";
  return false;
}

}  // namespace

const char* diag_part_name(int index) { return index >= 0 && index < kPartCount ? kPartNames[index] : ""; }

bool diag_ask_read(const cJSON* body, DiagAsk& out, std::string& why) {
  if (!object_or_none(body, why)) return false;
  if (const cJSON* parts = cJSON_GetObjectItem(body, "parts")) {
    if (!cJSON_IsArray(parts) || cJSON_GetArraySize(parts) == 0) {
      why = "body.parts is not a list of parts";
      return false;
    }
    // The default is all parts, so it is cleared before the named ones are added.
    out.parts = 0;
    const cJSON* part = nullptr;
    cJSON_ArrayForEach(part, parts) {
      int found = -1;
      // An item that is not a string skips the loop and stays at -1.
      for (int i = 0; i < kPartCount && cJSON_IsString(part); ++i)
        if (strcmp(part->valuestring, kPartNames[i]) == 0) found = i;
      if (found < 0) {
        std::string shown = cJSON_IsString(part) ? log_excerpt(part->valuestring, strlen(part->valuestring), 64) : "";
        why = "body.parts: " + (shown.empty() ? std::string("an item that is no name") : "\"" + shown + "\"") +
              " is not a part (identity, motion, counters, faults, log, link, host, settings)";
        return false;
      }
      // Naming a part twice changes nothing: "counters" and "log" give 4 | 16 = 20, however often
      // they appear.
      out.parts |= 1u << found;
    }
  }
  bool given = false;
  return level_of(body, out.level, given, why) && whole(body, "lines", 1, kTailMost, out.lines, why);
}

bool rates_ask_read(const cJSON* body, RatesAsk& out, std::string& why) {
  if (!object_or_none(body, why) || !flag(body, "now", out.now, why) || !flag(body, "reset", out.reset, why))
    return false;
  // Presence is noted apart from the value, because the count below needs to know what was sent.
  bool has_period = cJSON_GetObjectItem(body, "report_period_s") != nullptr;
  if (!whole(body, "report_period_s", 1, 86400, out.period_s, why) ||
      !whole(body, "duration_s", 1, kRatesMostS, out.duration_s, why))
    return false;
  // A flag sent as false counts as absent: {"now":false,"report_period_s":1} is one request, while
  // "duration_s" alone is none and is refused.
  int asked = (out.now ? 1 : 0) + (out.reset ? 1 : 0) + (has_period ? 1 : 0);
  if (asked != 1) {
    why = "the request must hold exactly one of body.report_period_s, body.now and body.reset";
    return false;
  }
  return true;
}

bool log_ask_read(const cJSON* body, int most_s, LogAsk& out, std::string& why) {
  if (!object_or_none(body, why) || !flag(body, "reset", out.reset, why)) return false;
  bool given = false;
  if (!level_of(body, out.level, given, why)) return false;
  out.duration_s = most_s;
  const cJSON* duration = cJSON_GetObjectItem(body, "duration_s");
  // Checked ahead of whole() so that the answer names the setting that limits it, not just a
  // range.
  if (duration && cJSON_IsNumber(duration) && duration->valuedouble > most_s) {
    why = "body.duration_s is longer than log_boost_max_s (" + std::to_string(most_s) + " s)";
    return false;
  }
  if (!whole(body, "duration_s", 1, most_s, out.duration_s, why)) return false;
  // Equal means both or neither: a level together with a reset, or no request at all.
  if (given == out.reset) {
    why = "the request must hold exactly one of body.level and body.reset";
    return false;
  }
  return true;
}
