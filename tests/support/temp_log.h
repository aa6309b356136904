// The log open in a fresh temporary base directory, for tests that check what was logged.
#pragma once

#include <string>

class TempLog {
 public:
  TempLog();   // sets g_settings.base_dir to a new directory and opens the log there
  ~TempLog();  // closes the log and removes the directory
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  // Everything logged so far.
  std::string text() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};
