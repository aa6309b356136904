#include "logging/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/counters.h"
#include "logging/levels.h"

namespace logging {
namespace {

// Under a size limit the live log is cut into a new piece at this fraction of the limit, so that
// the oldest part of a busy day can go while its newest part stays.
constexpr uint64_t kPiecesPerLimit = 8;

bool older(const Kept& a, const Kept& b) {
  // A day's pieces come before the file that closes the day.
  long pa = a.piece ? a.piece : LONG_MAX, pb = b.piece ? b.piece : LONG_MAX;
  return a.day != b.day ? a.day < b.day : pa < pb;
}

bool is_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string day_of(time_t secs) {
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

RotatingFile::RotatingFile(std::string path, int keep_days, mode_t perms, uint64_t limit)
    : path_(std::move(path)),
      keep_days_(keep_days),
      perms_(perms),
      limit_(limit),
      piece_(std::max<uint64_t>(limit / kPiecesPerLimit, 1)) {
  size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  base_ = (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";
}

bool RotatingFile::open() {
  if (!open_file()) return false;
  take_stock();
  return true;
}

void RotatingFile::close() { file_.reset(); }

void RotatingFile::notice(int level, std::string text) { notices_.emplace_back(level, std::move(text)); }

std::vector<RotatingFile::Notice> RotatingFile::take_notices() {
  std::vector<Notice> due;
  due.swap(notices_);
  return due;
}

bool RotatingFile::open_file() {
  if (file_) return true;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perms_);
  if (fd < 0) return false;
  file_.reset(fdopen(fd, "a"));
  if (!file_) {
    ::close(fd);
    return false;
  }
  // The sink's own buffer batches the lines: each write below is one system call.
  setvbuf(file_.get(), nullptr, _IONBF, 0);
  struct stat st {};
  fstat(fd, &st);
  regular_ = S_ISREG(st.st_mode);
  live_size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
  if (file_day_.empty()) file_day_ = st.st_size > 0 ? day_of(st.st_mtime) : day_of(time(nullptr));
  return true;
}

std::string RotatingFile::in_dir(const std::string& name) const {
  return dir_ == "/" ? "/" + name : dir_ + "/" + name;
}

bool RotatingFile::parse_kept(const std::string& name, Kept& k) const {
  if (name.compare(0, base_.size(), base_) != 0) return false;
  std::string_view rest(name);
  rest.remove_prefix(base_.size());
  if (rest.size() < 10 || !is_day(rest.substr(0, 10))) return false;
  k.name = name;
  k.day = std::string(rest.substr(0, 10));
  k.piece = 0;
  if (rest.size() == 10) return true;
  std::string_view number = rest.substr(11);
  if (rest[10] != '.' || number.empty() || number.size() > 9 || number[0] == '0') return false;
  for (char c : number) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    k.piece = k.piece * 10 + (c - '0');
  }
  return true;
}

// The kept files as they are on disk, oldest first.
void RotatingFile::take_stock() {
  kept_.clear();
  kept_bytes_ = 0;
  DirHandle d(opendir(dir_.c_str()));
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    Kept k;
    struct stat st {};
    if (!parse_kept(e->d_name, k) || lstat(in_dir(k.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    k.size = static_cast<uint64_t>(st.st_size);
    kept_.push_back(k);
    kept_bytes_ += k.size;
  }
  std::sort(kept_.begin(), kept_.end(), older);
}

void RotatingFile::add_kept(Kept k) {
  kept_bytes_ += k.size;
  kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), k, older), std::move(k));
}

// A name for the live file's content of `day` that no file has: the day's own name when it
// closes the day and that name is free, else the day's next piece number.
Kept RotatingFile::free_name(const std::string& day, bool closes_day) const {
  auto taken = [&](const std::string& name) {
    struct stat st {};
    return lstat(in_dir(name).c_str(), &st) == 0 || errno != ENOENT;
  };
  Kept k{base_ + day, day, 0, 0};
  if (closes_day && !taken(k.name)) return k;
  for (const Kept& old : kept_)
    if (old.day == day) k.piece = std::max(k.piece, old.piece);
  do {
    ++k.piece;
    k.name = base_ + day + "." + std::to_string(k.piece);
  } while (taken(k.name));
  return k;
}

// Moves the live file aside as `k`; a failure is logged and the live file goes on.
bool RotatingFile::keep_live(Kept k) {
  file_.reset();
  bool kept = rename(path_.c_str(), in_dir(k.name).c_str()) == 0;
  if (kept) {
    k.size = live_size_;
    add_kept(std::move(k));
  } else {
    notice(kError, "log: cannot rename " + path_ + " to " + in_dir(k.name) + ": " + strerror(errno));
  }
  open_file();
  return kept;
}

void RotatingFile::rotate_daily(const std::string& day) {
  std::string done = file_day_;
  file_day_ = day;
  if (regular_ && live_size_ > 0) keep_live(free_name(done, true));
  prune_days();
}

void RotatingFile::cut_piece(const std::string& day) {
  if (keep_live(free_name(day, false))) return;
  // The live file cannot be moved aside: empty it rather than let it fill the disk.
  if (file_ && ftruncate(fileno(file_.get()), 0) == 0) {
    live_size_ = 0;
    notice(kError, "log: " + path_ + " emptied to keep the log within its size limit");
  }
}

void RotatingFile::remove_oldest() {
  Kept k = kept_.front();
  kept_.erase(kept_.begin());
  kept_bytes_ -= k.size;
  count_event(Count::kLogRemovedFiles);
  count_event(Count::kLogRemovedBytes, k.size);
  if (unlink(in_dir(k.name).c_str()) != 0 && errno != ENOENT)
    notice(kError, "log: cannot remove " + in_dir(k.name) + ": " + strerror(errno));
}

void RotatingFile::prune_days() {
  std::vector<std::string> days;
  for (const Kept& k : kept_)
    if (days.empty() || days.back() != k.day) days.push_back(k.day);
  if (days.size() <= static_cast<size_t>(keep_days_)) return;
  const std::string& last_gone = days[days.size() - keep_days_ - 1];
  while (!kept_.empty() && kept_.front().day <= last_gone) remove_oldest();
}

void RotatingFile::write(const std::string& day, const char* data, size_t length) {
  if (!file_ && !open_file()) return;
  if (keep_days_ > 0 && day != file_day_) rotate_daily(day);
  if (!file_) return;
  if (!regular_ || limit_ == 0) {
    put(data, length);
    return;
  }
  size_t start = 0, pos = 0;
  while (pos < length) {
    const void* nl = memchr(data + pos, '\n', length - pos);
    size_t end = nl ? static_cast<const char*>(nl) - data + 1 : length;
    uint64_t run = pos - start, n = end - pos;
    if (live_size_ + run > 0 && live_size_ + run + n > piece_) {
      put(data + start, run);
      start = pos;
      run = 0;
      cut_piece(day);
      if (!file_) return;
    }
    while (!kept_.empty() && kept_bytes_ + live_size_ + run + n > limit_) {
      if (!limit_warned_) {
        limit_warned_ = true;
        notice(kWarn, "log: " + path_ + " and its kept files reached their limit of " + std::to_string(limit_) +
                          " bytes (log_max_mb): the oldest are removed from now on");
      }
      remove_oldest();
    }
    pos = end;
  }
  put(data + start, pos - start);
}

void RotatingFile::put(const char* data, size_t length) {
  if (length == 0) return;
  size_t written = fwrite(data, 1, length, file_.get());
  live_size_ += written;
  count_event(Count::kLogBytes, written);
  if (written == length) {
    failing_ = false;
    return;
  }
  // The log cannot say that it cannot write: the standard error (the journal) does, once.
  if (!failing_) fprintf(stderr, "log: cannot write %s: %s\n", path_.c_str(), strerror(errno));
  failing_ = true;
  clearerr(file_.get());
}

}  // namespace logging
