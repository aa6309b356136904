/*
 * Reads a logger configuration line by line: settings and formats are parsed as they come, while
 * rule lines are only collected and parsed once the whole file has been seen. Each helper answers
 * false for text outside the accepted language, and the first false ends the read. A file that
 * cannot be opened leaves conf untouched; a refused one leaves it reset and partly filled, so its
 * contents count only after true.
 */
#include "logging/zlog_conf.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "logging/levels.h"

namespace logging {
namespace {

using Formats = std::map<std::string, Format>;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Drops a "#" comment that stands outside quotes.
std::string strip_comment(const std::string& s) {
  // Each quote flips the state and there is no escape, so a "#" inside a quoted path or format
  // stays, and after an unclosed quote the rest of the line is kept.
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == '#' && !quoted) return s.substr(0, i);
  }
  return s;
}

bool unquote(const std::string& s, std::string& out) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  out = s.substr(1, s.size() - 2);
  return true;
}

bool category_matches(const std::string& rule, const std::string& category) {
  if (rule == "*" || rule == category) return true;
  // A trailing underscore makes the rule a prefix: "my_" matches "my_log", while "my" does not.
  return !rule.empty() && rule.back() == '_' && category.compare(0, rule.size(), rule) == 0;
}

// "category.level", "category.=level", "category.!level" or "category.*".
bool parse_selector(const std::string& selector, Rule& rule) {
  // The last dot splits, so a category may hold dots itself: "a.b.info" gives the category "a.b"
  // and the level "info".
  size_t dot = selector.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  rule.category = selector.substr(0, dot);
  rule.ours = category_matches(rule.category, "my_log");
  std::string lv = selector.substr(dot + 1);
  rule.op = '>';
  if (lv == "*") {
    rule.op = '*';
    rule.level = kDebug;
    return true;
  }
  if (lv[0] == '=' || lv[0] == '!') {
    rule.op = lv[0];
    lv = lv.substr(1);
  }
  return level_named(lv, rule.level);
}

// ">stdout", ">stderr", or a quoted path with an optional ", ND".
bool parse_output(const std::string& action, Rule& rule) {
  if (action == ">stdout" || action == ">stderr") {
    rule.output = action;
    return true;
  }
  // A search that starts past the end finds nothing, so an empty action gets through here and is
  // refused by the next line.
  size_t close = action.find('"', 1);
  if (action.empty() || action[0] != '"' || close == std::string::npos) return false;
  rule.output = action.substr(1, close - 1);
  std::string rest = trim(action.substr(close + 1));
  rule.keep_days = 0;
  if (!rest.empty()) {
    if (rest[0] != ',') return false;
    rest = trim(rest.substr(1));
    char* end = nullptr;
    long n = strtol(rest.c_str(), &end, 10);
    // For "7D" strtol stops at the "D" and gives 7; "7", "7 D" and "0D" are refused. So keep_days
    // is 0 only when no ND was written. A number too big for a long comes back as the largest long
    // and fails the upper bound.
    if (n <= 0 || n > 100000 || std::string(end) != "D") return false;
    rule.keep_days = static_cast<int>(n);
  }
  return !rule.output.empty();
}

bool parse_rule(const std::string& line, const Formats& formats, const Format& default_format, Rule& rule) {
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string::npos) return false;
  if (!parse_selector(line.substr(0, sp), rule)) return false;
  std::string action = trim(line.substr(sp));
  rule.format = default_format;
  size_t semi = action.rfind(';');
  // A semicolon with a quote somewhere after it belongs to the quoted path, as in "a;b.log", and
  // is left for parse_output. Only one after the closing quote introduces a format name, which
  // must already be in the table.
  if (semi != std::string::npos && action.find('"', semi) == std::string::npos) {
    auto f = formats.find(trim(action.substr(semi + 1)));
    if (f == formats.end()) return false;
    rule.format = f->second;
    action = trim(action.substr(0, semi));
  }
  return parse_output(action, rule);
}

// One "key = value" line of [global] or [formats].
bool parse_setting(const std::string& section, const std::string& line, Formats& formats, Format& default_format,
                   mode_t& perms) {
  // The first "=" splits the line, so a value may contain more of them. A setting ahead of any
  // section header is refused.
  size_t eq = line.find('=');
  if (section.empty() || eq == std::string::npos) return false;
  std::string key = trim(line.substr(0, eq));
  std::string value = trim(line.substr(eq + 1));
  std::string text;
  if (section == "[formats]") {
    Format f;
    if (!unquote(value, text) || !parse_format(text, f)) return false;
    formats[key] = f;
  } else if (key == "default format") {
    if (!unquote(value, text) || !parse_format(text, default_format)) return false;
  } else if (key == "file perms") {
    char* end = nullptr;
    // The value is read as octal, so "640" gives 0640, and trailing text or bits beyond 0777
    // refuse the file.
    long p = strtol(value.c_str(), &end, 8);
    if (*end || p < 0 || p > 0777) return false;
    perms = static_cast<mode_t>(p);
  } else if (key == "strict init") {
    if (value != "true" && value != "false") return false;
  } else if (key == "buffer min" || key == "buffer max" || key == "reload conf period" || key == "fsync period" ||
             key == "rotate lock file") {
    // Tuning of the original logger that has no meaning here.
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool selects(char op, int rule_level, int level) {
  switch (op) {
    case '*': return true;
    case '=': return level == rule_level;
    case '!': return level != rule_level;
    default: return level >= rule_level;
  }
}

bool read_zlog_conf(const std::string& path, ZlogConf& conf) {
  std::ifstream in(path);
  if (!in) return false;
  conf = ZlogConf{};
  std::string section;
  Formats formats;
  Format default_format;
  // Stands until a "default format" line replaces it. Since rules are parsed last, such a line
  // counts even when [global] follows [rules].
  parse_format("%d %V [%p:%F:%L] %m%n", default_format);
  std::vector<std::string> rule_lines;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      if (section != "[global]" && section != "[formats]" && section != "[rules]") return false;
    } else if (section == "[rules]") {
      rule_lines.push_back(line);
    } else if (!parse_setting(section, line, formats, default_format, conf.perms)) {
      return false;
    }
  }
  // Rules come last so that they may name formats of any section order.
  for (const std::string& line : rule_lines) {
    Rule rule;
    if (!parse_rule(line, formats, default_format, rule)) return false;
    conf.rules.push_back(std::move(rule));
  }
  return true;
}

}  // namespace logging
