#include "temp_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "logging/log.h"
#include "settings/settings.h"

TempLog::TempLog() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rcunit-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  dir_ = pattern;
  g_settings.base_dir = dir_ + "/";
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_EQ(logprject_Init(), 0);
}

TempLog::~TempLog() {
  my_log_close();
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> TempLog::lines() const {
  std::vector<std::string> out;
  std::ifstream in(log_file_path());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> TempLog::messages(const std::string& level) const {
  std::vector<std::string> out;
  const std::string tag = "[" + level + "] ";
  for (const std::string& line : lines()) {
    std::size_t at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}
