// The reader of the logger's configuration file, as far as our configuration file uses its
// language: sections [global], [formats] and [rules]; rules "category.level output[, ND][;
// format]" with a quoted file path or >stdout / >stderr. Anything else is refused, as a strict
// init does. It only reads: the log's set-up opens what the rules name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "logging/format.h"

namespace logging {

struct Rule {
  std::string category;
  bool ours = false;  // the category selects my_log
  int level = 0;
  char op = '>';  // '>' this level and above, '=' only it, '!' all but it, '*' all
  Format format;
  std::string output;  // ">stdout", ">stderr" or a file path
  int keep_days = 0;   // a file's ND: the days of kept files; 0 keeps none
};

struct ZlogConf {
  std::vector<Rule> rules;
  mode_t perms = 0600;  // of the files the rules name
};

// Reads the file at `path` into `conf`; false when it cannot be read or is refused.
bool read_zlog_conf(const std::string& path, ZlogConf& conf);
// Whether a rule of `op` and `rule_level` takes a line of `level`.
bool selects(char op, int rule_level, int level);

}  // namespace logging
