#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/handles.h"
#include "settings/settings.h"

namespace {

enum Level { kDebug = 20, kInfo = 40, kNotice = 60, kWarn = 80, kError = 100, kFatal = 120 };

// A width beyond this is a broken configuration, not a layout: it would make every line huge.
constexpr int kMaxWidth = 1024;
// Lines below WARN wait in memory at most this long before they are written.
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
// Waiting lines of this size are written at once, without waiting out the delay.
constexpr size_t kFullBytes = 64 * 1024;
// Beyond this many waiting bytes the disk has stalled: lines below WARN are dropped (and counted)
// rather than held, so that memory stays bounded and no caller waits for the disk.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;
// Under a size limit the live log is cut into a new piece at this fraction of the limit, so that
// the oldest part of a busy day can go while its newest part stays.
constexpr uint64_t kPiecesPerLimit = 8;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t g_limit_for_tests = 0;

const std::map<std::string, int>& level_names() {
  static const std::map<std::string, int> names = {
      {"debug", kDebug}, {"info", kInfo},   {"notice", kNotice},
      {"warn", kWarn},   {"error", kError}, {"fatal", kFatal}};
  return names;
}

const char* level_upper(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kNotice: return "NOTICE";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    default: return "FATAL";
  }
}

const char* level_lower(int level) {
  switch (level) {
    case kDebug: return "debug";
    case kInfo: return "info";
    case kNotice: return "notice";
    case kWarn: return "warn";
    case kError: return "error";
    default: return "fatal";
  }
}

spdlog::level::level_enum spdlog_level(int level) {
  switch (level) {
    case kDebug: return spdlog::level::debug;
    case kInfo:
    case kNotice: return spdlog::level::info;
    case kWarn: return spdlog::level::warn;
    case kError: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

std::string day_of(time_t secs) {
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// A %d(...) conversion, split so that only what changes within a second is rendered per line:
// 's' strftime text, 'm' milliseconds, 'u' microseconds.
struct DatePart {
  char kind;
  std::string text;
};

// The strftime parts of one date conversion rendered for one second, kept by each thread for
// the lines of that second (two conversions at a time: a file rule and a console rule).
struct DateCache {
  uint64_t id = 0;
  long long second = LLONG_MIN;
  std::vector<std::string> texts;
};
std::atomic<uint64_t> g_next_date_id{1};

// One conversion of a format.
struct Piece {
  char kind;  // 'l' literal, 'd' date, or the conversion letter
  std::string text;
  int width = 0;
  bool left = false;
  std::vector<DatePart> date;
  uint64_t date_id = 0;  // names the conversion in the threads' caches
};
using Format = std::vector<Piece>;

struct Event {
  int level;
  const char* func;
  int line;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

void append_padded(std::string& out, std::string_view s, const Piece& p) {
  size_t width = static_cast<size_t>(p.width);
  if (s.size() >= width) {
    out += s;
  } else if (p.left) {
    out += s;
    out.append(width - s.size(), ' ');
  } else {
    out.append(width - s.size(), ' ');
    out += s;
  }
}

void append_digits(std::string& out, long long value, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, digits);
}

// %ms and %us are the logger's own; strftime would read them as %m and %u.
std::vector<DatePart> split_date(const std::string& pattern) {
  std::vector<DatePart> parts;
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "%ms") == 0 || pattern.compare(i, 3, "%us") == 0) {
      parts.push_back({'s', text});
      parts.push_back({pattern[i + 1], ""});
      text.clear();
      i += 2;
    } else {
      text += pattern[i];
    }
  }
  parts.push_back({'s', text});
  return parts;
}

void render_date(const Piece& p, std::chrono::system_clock::time_point t, std::string& out) {
  long long us_total = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long second = us_total / 1000000;
  long long us = us_total % 1000000;
  thread_local DateCache caches[2];
  if (caches[0].id != p.date_id) std::swap(caches[0], caches[1]);
  DateCache& cache = caches[0];
  if (cache.id != p.date_id || cache.second != second) {
    time_t secs = static_cast<time_t>(second);
    struct tm local {};
    localtime_r(&secs, &local);
    cache.texts.clear();
    for (const DatePart& part : p.date) {
      if (part.kind != 's') continue;
      char buf[256];
      size_t n = part.text.empty() ? 0 : strftime(buf, sizeof buf, part.text.c_str(), &local);
      cache.texts.emplace_back(buf, n);
    }
    cache.id = p.date_id;
    cache.second = second;
  }
  size_t text = 0;
  for (const DatePart& part : p.date) {
    if (part.kind == 's') {
      out += cache.texts[text++];
    } else if (part.kind == 'm') {
      append_digits(out, us / 1000, 3);
    } else {
      append_digits(out, us, 6);
    }
  }
}

long thread_number() {
  thread_local long tid = static_cast<long>(syscall(SYS_gettid));
  return tid;
}

void render(const Format& format, const Event& e, std::string& out) {
  for (const Piece& p : format) {
    switch (p.kind) {
      case 'l': out += p.text; break;
      case 'd':
        if (p.width == 0) {
          render_date(p, e.time, out);
        } else {
          std::string date;
          render_date(p, e.time, date);
          append_padded(out, date, p);
        }
        break;
      case 'V': append_padded(out, level_upper(e.level), p); break;
      case 'v': append_padded(out, level_lower(e.level), p); break;
      case 'm': append_padded(out, e.message, p); break;
      case 'n': out += '\n'; break;
      case 'c': append_padded(out, "my_log", p); break;
      case 'F': append_padded(out, "log.cpp", p); break;
      case 'L': append_padded(out, std::to_string(e.line), p); break;
      case 'U': append_padded(out, e.func, p); break;
      case 'p': append_padded(out, std::to_string(getpid()), p); break;
      case 't': append_padded(out, std::to_string(thread_number()), p); break;
      case '%': out += '%'; break;
    }
  }
}

bool parse_format(const std::string& text, Format& out) {
  out.clear();
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) out.push_back({'l', literal, 0, false, {}, 0});
    literal.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      literal += text[i];
      continue;
    }
    flush_literal();
    Piece p{};
    size_t j = i + 1;
    if (j < text.size() && text[j] == '-') {
      p.left = true;
      ++j;
    }
    while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) {
      p.width = p.width * 10 + (text[j++] - '0');
      if (p.width > kMaxWidth) return false;
    }
    if (j >= text.size()) return false;
    char c = text[j];
    if (c == 'd') {
      p.kind = 'd';
      std::string pattern = "%Y-%m-%d %H:%M:%S";
      if (j + 1 < text.size() && text[j + 1] == '(') {
        size_t close = text.find(')', j + 2);
        if (close == std::string::npos) return false;
        pattern = text.substr(j + 2, close - j - 2);
        j = close;
      }
      p.date = split_date(pattern);
      p.date_id = g_next_date_id++;
    } else if (std::strchr("VvmncFLUpt%", c)) {
      p.kind = c;
    } else {
      return false;
    }
    out.push_back(p);
    i = j;
  }
  flush_literal();
  return true;
}

// A kept log: <name>.<YYYY-MM-DD> (the end of a day) or <name>.<YYYY-MM-DD>.<N> (a piece cut
// early to keep the size limit).
struct Kept {
  std::string name;
  std::string day;
  long piece;  // 0 for a day's last file
  uint64_t size;
};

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

class DailyFileSink;

// The open log files, for what a fork must do to them. Never destroyed: a log closed by the
// destructors at the process's end still finds them.
std::mutex& open_files_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<DailyFileSink*>& open_files() {
  static std::vector<DailyFileSink*>* files = new std::vector<DailyFileSink*>;
  return *files;
}
void register_fork_handlers();

// The log file: always named as configured. At the first line of a new day the previous day's
// file is kept as <name>.<YYYY-MM-DD> and only the newest `keep_days` days are kept; under a size
// limit the oldest kept files go first and the live file is cut early into numbered pieces.
//
// Lines reach the file off the caller's thread: a logging call appends to memory and a writer
// thread writes what waits within kFlushDelay (at once when kFullBytes wait). A line of WARN or
// above is written before its call returns, with everything before it, in order.
class DailyFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Renders a line of the writer's own (limit reached, a failed rename) in the rule's format;
  // empty when the rule does not take that level.
  using Notice = std::function<std::string(int level, const std::string& text)>;

  DailyFileSink(std::string path, int keep_days, mode_t perms, uint64_t limit, Notice notice)
      : path_(std::move(path)),
        keep_days_(keep_days),
        perms_(perms),
        limit_(limit),
        piece_(std::max<uint64_t>(limit / kPiecesPerLimit, 1)),
        notice_(std::move(notice)) {
    size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_ = (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";
  }
  ~DailyFileSink() override { close(); }

  bool open_now() {
    {
      std::lock_guard<std::mutex> w(write_mutex_);
      if (!open_file()) return false;
      take_stock();
    }
    register_fork_handlers();
    std::lock_guard<std::mutex> g(open_files_mutex());
    writer_ = std::thread([this] { run_writer(); });
    open_files().push_back(this);
    return true;
  }

  // Writes what waits and closes the file; later lines are dropped.
  void close() {
    {
      std::lock_guard<std::mutex> g(open_files_mutex());
      auto& files = open_files();
      files.erase(std::remove(files.begin(), files.end(), this), files.end());
    }
    {
      std::lock_guard<std::mutex> b(buffer_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    write_pending(true);
  }

  // Around a fork: no line is half appended while the child is made.
  void before_fork() { buffer_mutex_.lock(); }
  void after_fork_in_parent() { buffer_mutex_.unlock(); }
  // In the child only the forking thread lives on: not the writer, nor whoever held the write
  // lock. The child's own lines are written as they come; the parent's waiting ones stay the
  // parent's.
  void after_fork_in_child() {
    new (&write_mutex_) std::mutex();
    new (&cv_) std::condition_variable();
    // The handle of a thread that does not exist here: never joined, never destroyed.
    new (&orphan_.writer) std::thread(std::move(writer_));
    pending_.clear();
    pending_marks_.clear();
    batch_.clear();
    batch_marks_.clear();
    notices_.clear();
    dropped_ = 0;
    full_signalled_ = false;
    forked_ = true;
    buffer_mutex_.unlock();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    bool urgent = msg.level >= spdlog::level::warn;
    bool wake = false, now = false;
    {
      std::lock_guard<std::mutex> b(buffer_mutex_);
      if (closed_) return;
      now = forked_ && !urgent;
      if (!urgent && pending_.size() >= kMaxPendingBytes) {
        ++dropped_;
        return;
      }
      const std::string& day = day_at(msg.time);
      if (pending_marks_.empty() || pending_marks_.back().day != day) pending_marks_.push_back({pending_.size(), day});
      wake = pending_.empty();
      pending_.append(msg.payload.data(), msg.payload.size());
      if (!full_signalled_ && pending_.size() >= kFullBytes) {
        full_signalled_ = true;
        wake = true;
      }
    }
    // An urgent line is written by the flush that follows it on this thread.
    if (now) {
      write_pending(false);
    } else if (wake && !urgent) {
      cv_.notify_one();
    }
  }

  void flush_() override { write_pending(false); }

 private:
  struct DayMark {
    size_t offset;
    std::string day;
  };

  const std::string& day_at(std::chrono::system_clock::time_point t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    if (secs != day_second_) {
      day_second_ = secs;
      day_text_ = day_of(secs);
    }
    return day_text_;
  }

  void run_writer() {
    std::unique_lock<std::mutex> b(buffer_mutex_);
    for (;;) {
      cv_.wait(b, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      // Let the lines of the next moment join this write.
      cv_.wait_for(b, kFlushDelay, [&] { return stopping_ || full_signalled_; });
      b.unlock();
      write_pending(false);
      b.lock();
    }
  }

  void write_pending(bool closing) {
    std::lock_guard<std::mutex> w(write_mutex_);
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> b(buffer_mutex_);
      if (closed_) return;
      if (closing) closed_ = true;
      batch_.swap(pending_);
      batch_marks_.swap(pending_marks_);
      dropped = dropped_;
      dropped_ = 0;
      full_signalled_ = false;
    }
    for (size_t i = 0; i < batch_marks_.size(); ++i) {
      size_t begin = batch_marks_[i].offset;
      size_t end = i + 1 < batch_marks_.size() ? batch_marks_[i + 1].offset : batch_.size();
      write_segment(batch_marks_[i].day, batch_.data() + begin, end - begin);
    }
    batch_.clear();
    batch_marks_.clear();
    // A flood's buffer is not kept for the quiet that follows.
    if (batch_.capacity() > 4 * kFullBytes) std::string().swap(batch_);
    if (dropped)
      notice(kWarn, "log: " + std::to_string(dropped) + " lines below WARN dropped: " + path_ +
                        " could not be written fast enough");
    // A notice may cause another (a rename that fails while keeping the limit): a few at most.
    for (int round = 0; round < 4 && !notices_.empty(); ++round) {
      std::vector<std::pair<int, std::string>> due;
      due.swap(notices_);
      std::string today = day_of(time(nullptr));
      for (const auto& [level, text] : due) {
        std::string line = notice_ ? notice_(level, text) : std::string();
        if (!line.empty()) write_segment(today, line.data(), line.size());
      }
    }
    notices_.clear();
    if (closing) file_.reset();
  }

  void notice(int level, std::string text) { notices_.emplace_back(level, std::move(text)); }

  bool open_file() {
    if (file_) return true;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perms_);
    if (fd < 0) return false;
    file_.reset(fdopen(fd, "a"));
    if (!file_) {
      ::close(fd);
      return false;
    }
    // Our own buffer batches the lines: each write below is one system call.
    setvbuf(file_.get(), nullptr, _IONBF, 0);
    struct stat st {};
    fstat(fd, &st);
    regular_ = S_ISREG(st.st_mode);
    live_size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
    if (file_day_.empty()) file_day_ = st.st_size > 0 ? day_of(st.st_mtime) : day_of(time(nullptr));
    return true;
  }

  std::string in_dir(const std::string& name) const { return dir_ == "/" ? "/" + name : dir_ + "/" + name; }

  bool parse_kept(const std::string& name, Kept& k) const {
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
  void take_stock() {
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

  void add_kept(Kept k) {
    kept_bytes_ += k.size;
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), k, older), std::move(k));
  }

  // A name for the live file's content of `day` that no file has: the day's own name when it
  // closes the day and that name is free, else the day's next piece number.
  Kept free_name(const std::string& day, bool closes_day) const {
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
  bool keep_live(Kept k) {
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

  void rotate_daily(const std::string& day) {
    std::string done = file_day_;
    file_day_ = day;
    if (regular_ && live_size_ > 0) keep_live(free_name(done, true));
    prune_days();
  }

  void cut_piece(const std::string& day) {
    if (keep_live(free_name(day, false))) return;
    // The live file cannot be moved aside: empty it rather than let it fill the disk.
    if (file_ && ftruncate(fileno(file_.get()), 0) == 0) {
      live_size_ = 0;
      notice(kError, "log: " + path_ + " emptied to keep the log within its size limit");
    }
  }

  void remove_oldest() {
    Kept k = kept_.front();
    kept_.erase(kept_.begin());
    kept_bytes_ -= k.size;
    if (unlink(in_dir(k.name).c_str()) != 0 && errno != ENOENT)
      notice(kError, "log: cannot remove " + in_dir(k.name) + ": " + strerror(errno));
  }

  void prune_days() {
    std::vector<std::string> days;
    for (const Kept& k : kept_)
      if (days.empty() || days.back() != k.day) days.push_back(k.day);
    if (days.size() <= static_cast<size_t>(keep_days_)) return;
    const std::string& last_gone = days[days.size() - keep_days_ - 1];
    while (!kept_.empty() && kept_.front().day <= last_gone) remove_oldest();
  }

  // Writes the lines of one day. Under a size limit each line is weighed before it is written,
  // so that the live log and its kept files never together exceed the limit (a single line
  // longer than the room the limit leaves is written whole).
  void write_segment(const std::string& day, const char* data, size_t length) {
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

  void put(const char* data, size_t length) {
    if (length == 0) return;
    size_t written = fwrite(data, 1, length, file_.get());
    live_size_ += written;
    if (written == length) {
      failing_ = false;
      return;
    }
    // The log cannot say that it cannot write: the standard error (the journal) does, once.
    if (!failing_) fprintf(stderr, "log: cannot write %s: %s\n", path_.c_str(), strerror(errno));
    failing_ = true;
    clearerr(file_.get());
  }

  const std::string path_;
  std::string dir_, base_;
  const int keep_days_;
  const mode_t perms_;
  const uint64_t limit_;  // bytes; 0: none
  const uint64_t piece_;
  const Notice notice_;

  // What waits to be written; guarded by buffer_mutex_.
  std::mutex buffer_mutex_;
  std::condition_variable cv_;
  std::string pending_;
  std::vector<DayMark> pending_marks_;
  size_t dropped_ = 0;
  bool full_signalled_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool forked_ = false;  // in a child process: no writer thread
  time_t day_second_ = -1;
  std::string day_text_;

  // The file and everything on disk; guarded by write_mutex_, which is taken before
  // buffer_mutex_ and held while writing, so that writes keep the order of the lines.
  std::mutex write_mutex_;
  std::string batch_;
  std::vector<DayMark> batch_marks_;
  FileHandle file_;
  bool regular_ = true;
  uint64_t live_size_ = 0;
  std::string file_day_;
  std::vector<Kept> kept_;
  uint64_t kept_bytes_ = 0;
  bool limit_warned_ = false;
  bool failing_ = false;
  std::vector<std::pair<int, std::string>> notices_;

  std::thread writer_;
  union Orphan {
    Orphan() {}
    ~Orphan() {}
    std::thread writer;
  } orphan_;
};

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(
        [] {
          open_files_mutex().lock();
          for (DailyFileSink* f : open_files()) f->before_fork();
        },
        [] {
          for (DailyFileSink* f : open_files()) f->after_fork_in_parent();
          open_files_mutex().unlock();
        },
        [] {
          for (DailyFileSink* f : open_files()) f->after_fork_in_child();
          open_files_mutex().unlock();
        });
  });
}

struct Rule {
  std::string category;
  bool ours = false;  // the category selects my_log
  int level;
  char op;  // '>' this level and above, '=' only it, '!' all but it, '*' all
  Format format;
  std::shared_ptr<spdlog::logger> out;
  std::shared_ptr<DailyFileSink> file;
};

struct Config {
  std::vector<Rule> rules;
};

std::shared_ptr<const Config> g_config;  // the handle: null until ready and after closing

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Drops a "#" comment that stands outside quotes.
std::string strip_comment(const std::string& s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == '#' && !quoted) return s.substr(0, i);
  }
  return s;
}

bool unquote(const std::string& s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  out = s.substr(1, s.size() - 2);
  return true;
}

bool category_matches(const std::string& rule, const std::string& category) {
  if (rule == "*" || rule == category) return true;
  return !rule.empty() && rule.back() == '_' && category.compare(0, rule.size(), rule) == 0;
}

bool selects(char op, int rule_level, int level) {
  switch (op) {
    case '*': return true;
    case '=': return level == rule_level;
    case '!': return level != rule_level;
    default: return level >= rule_level;
  }
}

uint64_t size_limit() {
  return g_limit_for_tests ? g_limit_for_tests : static_cast<uint64_t>(g_settings.log_max_mb) * kMiB;
}

using FileSinks = std::map<std::string, std::shared_ptr<DailyFileSink>>;

bool parse_rule(const std::string& line, const std::map<std::string, Format>& formats,
                const Format& default_format, mode_t perms, FileSinks& files, Rule& rule) {
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string::npos) return false;
  std::string selector = line.substr(0, sp);
  std::string action = trim(line.substr(sp));
  size_t dot = selector.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  rule.category = selector.substr(0, dot);
  rule.ours = category_matches(rule.category, "my_log");
  std::string lv = selector.substr(dot + 1);
  rule.op = '>';
  if (lv == "*") {
    rule.op = '*';
    rule.level = kDebug;
  } else {
    if (lv[0] == '=' || lv[0] == '!') {
      rule.op = lv[0];
      lv = lv.substr(1);
    }
    auto it = level_names().find(lv);
    if (it == level_names().end()) return false;
    rule.level = it->second;
  }

  rule.format = default_format;
  size_t semi = action.rfind(';');
  if (semi != std::string::npos && action.find('"', semi) == std::string::npos) {
    auto f = formats.find(trim(action.substr(semi + 1)));
    if (f == formats.end()) return false;
    rule.format = f->second;
    action = trim(action.substr(0, semi));
  }

  if (action == ">stdout" || action == ">stderr") {
    auto sink = action == ">stdout" ? std::shared_ptr<spdlog::sinks::sink>(std::make_shared<spdlog::sinks::stdout_sink_mt>())
                                    : std::make_shared<spdlog::sinks::stderr_sink_mt>();
    rule.out = std::make_shared<spdlog::logger>("my_log", sink);
  } else {
    size_t close = action.find('"', 1);
    if (action.empty() || action[0] != '"' || close == std::string::npos) return false;
    std::string path = action.substr(1, close - 1);
    std::string rest = trim(action.substr(close + 1));
    int keep = 0;
    if (!rest.empty()) {
      if (rest[0] != ',') return false;
      rest = trim(rest.substr(1));
      char* end = nullptr;
      long n = strtol(rest.c_str(), &end, 10);
      if (n <= 0 || n > 100000 || std::string(end) != "D") return false;
      keep = static_cast<int>(n);
    }
    if (path.empty()) return false;
    // Rules that name one file share its writer, so that their lines keep their order.
    std::shared_ptr<DailyFileSink>& file = files[path];
    if (!file) {
      if (create_log_dir_if_not_exist(path.c_str()) != 0) return false;
      Format format = rule.format;
      bool ours = rule.ours;
      char op = rule.op;
      int rule_level = rule.level;
      auto notice = [format, ours, op, rule_level](int level, const std::string& text) {
        std::string rendered;
        if (ours && selects(op, rule_level, level))
          render(format, Event{level, "my_log_writer", __LINE__, text, std::chrono::system_clock::now()}, rendered);
        return rendered;
      };
      file = std::make_shared<DailyFileSink>(path, keep, perms, size_limit(), notice);
      if (!file->open_now()) return false;
    }
    rule.file = file;
    rule.out = std::make_shared<spdlog::logger>("my_log", rule.file);
  }
  rule.out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  rule.out->set_level(spdlog::level::trace);
  rule.out->flush_on(spdlog::level::warn);
  return true;
}

std::shared_ptr<Config> parse_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  auto config = std::make_shared<Config>();
  std::string section;
  std::map<std::string, Format> formats;
  Format default_format;
  parse_format("%d %V [%p:%F:%L] %m%n", default_format);
  mode_t perms = 0600;
  std::vector<std::string> rule_lines;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      if (section != "[global]" && section != "[formats]" && section != "[rules]") return nullptr;
      continue;
    }
    if (section == "[rules]") {
      rule_lines.push_back(line);
      continue;
    }
    size_t eq = line.find('=');
    if (section.empty() || eq == std::string::npos) return nullptr;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (section == "[formats]") {
      std::string text;
      Format f;
      if (!unquote(value, text) || !parse_format(text, f)) return nullptr;
      formats[key] = f;
    } else if (key == "default format") {
      std::string text;
      if (!unquote(value, text) || !parse_format(text, default_format)) return nullptr;
    } else if (key == "file perms") {
      char* end = nullptr;
      long p = strtol(value.c_str(), &end, 8);
      if (*end || p < 0 || p > 0777) return nullptr;
      perms = static_cast<mode_t>(p);
    } else if (key == "strict init") {
      if (value != "true" && value != "false") return nullptr;
    } else if (key == "buffer min" || key == "buffer max" || key == "reload conf period" ||
               key == "fsync period" || key == "rotate lock file") {
      // Tuning of the original logger that has no meaning here.
    } else {
      return nullptr;
    }
  }
  // Rules come last so that they may name formats of any section order.
  FileSinks files;
  for (const std::string& line : rule_lines) {
    Rule rule;
    if (!parse_rule(line, formats, default_format, perms, files, rule)) return nullptr;
    config->rules.push_back(std::move(rule));
  }
  return config;
}

void emit(int level, const char* func, int line, const char* format, va_list args) {
  std::shared_ptr<const Config> config = std::atomic_load(&g_config);
  if (!config) return;
  char stack[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string heap;
  std::string_view message(stack, static_cast<size_t>(n));
  if (static_cast<size_t>(n) >= sizeof stack) {
    heap.resize(n + 1);
    vsnprintf(&heap[0], n + 1, format, args);
    heap.resize(n);
    message = heap;
  }
  Event e{level, func, line, message, std::chrono::system_clock::now()};
  // One buffer per thread, so that a line costs no allocation.
  thread_local std::string text;
  for (const Rule& r : config->rules) {
    if (!r.ours || !selects(r.op, r.level, level)) continue;
    text.clear();
    render(r.format, e, text);
    r.out->log(e.time, spdlog::source_loc{}, spdlog_level(level), spdlog::string_view_t(text.data(), text.size()));
  }
}

// Written whole under another name and synced before it takes the real one: a full disk or a
// crash leaves no zlog.conf rather than a cut one, and the next start writes it again.
bool write_synced(const std::string& path, const std::string& text) {
  FileHandle f(fopen(path.c_str(), "w"));
  if (!f) return false;
  if (fwrite(text.data(), 1, text.size(), f.get()) != text.size() || fflush(f.get()) != 0 || fsync(fileno(f.get())) != 0)
    return false;
  return fclose(f.release()) == 0;
}

bool sync_directory(const std::string& dir) {
  DirHandle d(opendir(dir.c_str()));
  return d && fsync(dirfd(d.get())) == 0;
}

}  // namespace

std::string zlog_config_path() { return base_path("zlog.conf"); }
std::string log_file_path() { return base_path("log/log.log"); }

std::string zlog_config_text() {
  return "[global]\n"
         "strict init = true\n"
         "buffer min = 1024\n"
         "buffer max = 2MB\n"
         "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
         "file perms = 600              # 设置文件权限\n"
         "\n"
         "[formats]\n"
         "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
         "\n"
         "[rules]\n"
         "# 日志文件路径，30天轮询，自动创建目录\n"
         "my_log.*    \"" + log_file_path() + "\", 30D; millisecond\n";
}

int logconf_create() {
  std::string path = zlog_config_path();
  if (access(path.c_str(), F_OK) == 0) {
    printf("zlog.conf already exists.\n");
    fflush(stdout);
    return 0;
  }
  std::string temporary = path + ".tmp";
  if (!write_synced(temporary, zlog_config_text()) || rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    errno = error;
    perror("Failed to create zlog.conf");
    return 1;
  }
  if (!sync_directory(g_settings.base_dir)) {
    perror("Failed to create zlog.conf");
    return 1;
  }
  printf("zlog.conf has been created.\n");
  fflush(stdout);
  return 0;
}

int create_log_dir_if_not_exist(const char* path) {
  char buffer[256] = {0};
  size_t len = strlen(path);
  if (len >= sizeof buffer) {
    fprintf(stderr, "Failed to create directory: %s\n", path);
    return -1;
  }
  for (size_t i = 0; i < len; ++i) {
    buffer[i] = path[i];
    if (path[i] != '/' || i == len - 1) continue;
    struct stat st {};
    if (stat(buffer, &st) != 0 && mkdir(buffer, 0755) != 0) {
      fprintf(stderr, "Failed to create directory: %s\n", buffer);
      return -1;
    }
  }
  return 0;
}

int logprject_Init() {
  if (create_log_dir_if_not_exist(log_file_path().c_str()) != 0) {
    fprintf(stderr, "Failed to create log directory\n");
    return -1;
  }
  std::shared_ptr<Config> config = parse_config(zlog_config_path());
  if (!config) {
    fprintf(stderr, "zlog init failed\n");
    return -2;
  }
  std::atomic_store(&g_config, std::shared_ptr<const Config>(config));
  return 0;
}

void my_log_flush() {
  std::shared_ptr<const Config> config = std::atomic_load(&g_config);
  if (!config) return;
  for (const Rule& r : config->rules) r.out->flush();
}

void my_log_close() {
  std::shared_ptr<const Config> config = std::atomic_exchange(&g_config, std::shared_ptr<const Config>());
  if (!config) return;
  for (const Rule& r : config->rules) {
    r.out->flush();
    if (r.file) r.file->close();
  }
}

void log_size_limit_for_tests(uint64_t bytes) { g_limit_for_tests = bytes; }

#define RCUNIT_LEVEL_CALL(name, level)        \
  void name(const char* format, ...) {        \
    va_list args;                             \
    va_start(args, format);                   \
    emit(level, __func__, __LINE__, format, args); \
    va_end(args);                             \
  }

RCUNIT_LEVEL_CALL(my_zlog_debug, kDebug)
RCUNIT_LEVEL_CALL(my_zlog_info, kInfo)
RCUNIT_LEVEL_CALL(my_zlog_notice, kNotice)
RCUNIT_LEVEL_CALL(my_zlog_warn, kWarn)
RCUNIT_LEVEL_CALL(my_zlog_error, kError)
RCUNIT_LEVEL_CALL(my_zlog_fatal, kFatal)
