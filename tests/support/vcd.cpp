/*
 * Turns a value change dump into changes by signal name. The parser carries the state from line to
 * line: $var lines fill the table of identifiers, a # line sets the time, and the value lines
 * after it are reported with that time. The functions that take a path run a new parser over the
 * file's text at each call, so they see what has been written by then.
 */
#include "vcd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support.h"

namespace support {

const std::string* VcdParser::feed(const std::string& line, Change& change) {
  if (line.empty()) return nullptr;
  if (line.rfind("$var", 0) == 0) {
    std::istringstream v(line);
    std::string var, type, width, id, name;
    v >> var >> type >> width >> id >> name;
    names_[id] = name;
    return nullptr;
  }
  long long zero = 0;
  if (!header_done_ && sscanf(line.c_str(), "$comment monotonic_ns %lld $end", &zero) == 1) {
    zero_ns_ = zero;
    return nullptr;
  }
  if (line.rfind("$enddefinitions", 0) == 0) {
    header_done_ = true;
    return nullptr;
  }
  if (line[0] == '#') {
    t_ = strtoull(line.c_str() + 1, nullptr, 10);
    return nullptr;
  }
  std::string id;
  if (line[0] == 'b') {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return nullptr;
    std::string bits = line.substr(1, sp - 1);
    // "b1000111" gives 71; a single x or z bit makes the whole value -1.
    change.value = bits.find_first_of("xzXZ") == std::string::npos ? strtol(bits.c_str(), nullptr, 2) : -1;
    id = line.substr(sp + 1);
  } else if (std::strchr("01xzXZ", line[0])) {
    change.value = line[0] == '0' ? 0L : line[0] == '1' ? 1L : -1L;
    id = line.substr(1);
  } else {
    return nullptr;
  }
  auto it = names_.find(id);
  if (it == names_.end()) return nullptr;
  change.t = t_;
  // Points into names_, so it holds only while the parser lives.
  return &it->second;
}

bool VcdParser::declares(const std::string& name) const {
  for (const auto& entry : names_)
    if (entry.second == name) return true;
  return false;
}

std::map<std::string, std::vector<Change>> read_vcd(const std::string& path) {
  std::string text = read_file(path);
  // Keeps what ends in a newline: "#5\n1" becomes "#5\n", and a text without a newline becomes
  // empty, so that a half-written line is not read as a whole one.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  VcdParser parser;
  std::map<std::string, std::vector<Change>> out;
  Change c{};
  for (std::string line; std::getline(in, line);) {
    if (const std::string* name = parser.feed(line, c)) out[*name].push_back(c);
  }
  return out;
}

long vcd_last(const std::string& path, const std::string& signal) {
  auto all = read_vcd(path);
  auto it = all.find(signal);
  return it == all.end() || it->second.empty() ? -1 : it->second.back().value;
}

int64_t vcd_zero_ns(const std::string& path) {
  std::istringstream in(read_file(path));
  VcdParser parser;
  Change c{};
  // Stops at the header's end, as feed takes the time comment only before it.
  for (std::string line; !parser.header_done() && std::getline(in, line);) parser.feed(line, c);
  return parser.zero_ns();
}

}  // namespace support
