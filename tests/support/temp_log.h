// A base directory of its own under the system's temporary directory, with the logger up on it,
// so that a test can read back the lines it caused.
#pragma once

#include <string>
#include <vector>

class TempLog {
 public:
  // Points g_settings.base_dir at a fresh directory, writes the logger configuration there and
  // opens the log. Fails the current test when any step fails.
  TempLog();
  // Closes the log and removes the directory.
  ~TempLog();
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  const std::string& dir() const { return dir_; }
  // The lines of base_dir/log/log.log so far, without their line ends.
  std::vector<std::string> lines() const;
  // The messages of the lines at one level (as the log writes it, e.g. "DEBUG"), in order.
  std::vector<std::string> messages(const std::string& level) const;

 private:
  std::string dir_;
};
