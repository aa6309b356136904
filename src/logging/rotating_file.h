// A log file on disk, always under its configured name. At the first line of a new day the
// previous day's file is kept as <name>.<YYYY-MM-DD> and only the newest `keep_days` days are
// kept; under a size limit the live file is cut early into <name>.<YYYY-MM-DD>.<N> pieces and
// the oldest kept files go first, so that the live file and its kept ones stay within it.
//
// Not safe between threads: its one owner (the sink) holds a lock around every call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/handles.h"

namespace logging {

// The local day of a time as kept files name it: YYYY-MM-DD.
std::string day_of(time_t secs);

// A kept log: <name>.<YYYY-MM-DD> (the end of a day) or <name>.<YYYY-MM-DD>.<N> (a piece cut
// early to keep the size limit).
struct Kept {
  std::string name;
  std::string day;
  long piece;  // 0 for a day's last file
  uint64_t size;
};

class RotatingFile {
 public:
  // A line of the file's own (a limit reached, a failed rename), for the log itself.
  using Notice = std::pair<int, std::string>;

  // `limit` in bytes, 0 for none; `keep_days` 0 keeps no day's file.
  RotatingFile(std::string path, int keep_days, mode_t perms, uint64_t limit);

  // Opens the live file and takes stock of the kept ones; false when it cannot be opened.
  bool open();
  // Writes the lines of `day`. Under a size limit each line is weighed before it is written, so
  // that the live log and its kept files never together exceed the limit (a single line longer
  // than the room the limit leaves is written whole).
  void write(const std::string& day, const char* data, size_t length);
  void close();

  // What the file has to say since the last call, oldest first.
  void notice(int level, std::string text);
  std::vector<Notice> take_notices();

  const std::string& path() const { return path_; }

 private:
  bool open_file();
  std::string in_dir(const std::string& name) const;
  bool parse_kept(const std::string& name, Kept& k) const;
  void take_stock();
  void add_kept(Kept k);
  Kept free_name(const std::string& day, bool closes_day) const;
  bool keep_live(Kept k);
  void rotate_daily(const std::string& day);
  void cut_piece(const std::string& day);
  void remove_oldest();
  void prune_days();
  void put(const char* data, size_t length);

  const std::string path_;
  std::string dir_, base_;
  const int keep_days_;
  const mode_t perms_;
  const uint64_t limit_;
  const uint64_t piece_;

  FileHandle file_;
  bool regular_ = true;
  uint64_t live_size_ = 0;
  std::string file_day_;
  std::vector<Kept> kept_;  // oldest first
  uint64_t kept_bytes_ = 0;
  bool limit_warned_ = false;
  bool failing_ = false;
  std::vector<Notice> notices_;
};

}  // namespace logging
