/*
 * Keeps the log open in a new directory for the object's lifetime, and reads the file back whole
 * while the logger still has it open.
 */
#include "temp_log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging/log.h"
#include "settings/settings.h"

TempLog::TempLog() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rcunit-log-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  g_settings.base_dir = dir_ + "/";
  if (logconf_create() != 0 || logprject_Init() != 0) throw std::runtime_error("log not opened in " + dir_);
}

TempLog::~TempLog() {
  my_log_close();
  // With an error_code, remove_all reports a file error there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TempLog::text() const {
  std::ifstream in(log_file_path());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
