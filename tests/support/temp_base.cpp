/*
 * Gives a test a base directory of its own and runs the logger in it; logging_ records whether the
 * logger is open, so that it is closed only then.
 */
#include "temp_base.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "logging/log.h"
#include "settings/settings.h"

TempBase::TempBase() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rcunit-test-XXXXXX";
  // mkdtemp fills in the X's in place: from here on pattern is the directory's real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
  dir_ = pattern + "/";
  g_settings.base_dir = dir_;
}

TempBase::~TempBase() {
  if (logging_) my_log_close();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TempBase::write(const std::string& name, const std::string& text) const {
  std::ofstream(path(name), std::ios::trunc) << text;
}

bool TempBase::start_log() {
  if (logconf_create() != 0 || logprject_Init() != 0) return false;
  logging_ = true;
  return true;
}

std::vector<std::string> TempBase::log_lines() {
  // Closing flushes the file; the logger appends again once restarted.
  if (logging_) my_log_close();
  std::vector<std::string> lines;
  std::ifstream in(log_file_path());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A restart that fails leaves logging_ false, and the destructor then does not close the logger
  // a second time.
  if (logging_) logging_ = logprject_Init() == 0;
  return lines;
}
