// A fresh base directory for one test, with the program's logger writing into it.
#pragma once

#include <string>
#include <vector>

class TempBase {
 public:
  // Creates the directory and points g_settings.base_dir at it.
  TempBase();
  // Closes the logger and removes the directory with everything in it.
  ~TempBase();
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;

  // The directory, ending in "/".
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + name; }
  // Writes a file under the directory, replacing it.
  void write(const std::string& name, const std::string& text) const;

  // Writes the logger's configuration and starts the logger; false when either fails.
  bool start_log();
  // The lines logged so far (the logger keeps running).
  std::vector<std::string> log_lines();

 private:
  std::string dir_;
  bool logging_ = false;
};
