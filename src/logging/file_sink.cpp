#include "logging/file_sink.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <new>

#include "logging/levels.h"

namespace logging {
namespace {

// Lines below WARN wait in memory at most this long before they are written.
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
// Waiting lines of this size are written at once, without waiting out the delay.
constexpr size_t kFullBytes = 64 * 1024;
// Beyond this many waiting bytes the disk has stalled: lines below WARN are dropped.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;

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

}  // namespace

DailyFileSink::DailyFileSink(std::string path, int keep_days, mode_t perms, uint64_t limit, Notice notice)
    : notice_(std::move(notice)), file_(std::move(path), keep_days, perms, limit) {}

DailyFileSink::~DailyFileSink() { close(); }

bool DailyFileSink::open_now() {
  {
    std::lock_guard<std::mutex> w(write_mutex_);
    if (!file_.open()) return false;
  }
  register_fork_handlers();
  std::lock_guard<std::mutex> g(open_files_mutex());
  writer_ = std::thread([this] { run_writer(); });
  open_files().push_back(this);
  return true;
}

void DailyFileSink::close() {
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

void DailyFileSink::before_fork() { buffer_mutex_.lock(); }

void DailyFileSink::after_fork_in_parent() { buffer_mutex_.unlock(); }

void DailyFileSink::after_fork_in_child() {
  new (&write_mutex_) std::mutex();
  new (&cv_) std::condition_variable();
  // The handle of a thread that does not exist here: never joined, never destroyed.
  new (&orphan_.writer) std::thread(std::move(writer_));
  pending_.clear();
  pending_marks_.clear();
  batch_.clear();
  batch_marks_.clear();
  file_.take_notices();
  dropped_ = 0;
  full_signalled_ = false;
  forked_ = true;
  buffer_mutex_.unlock();
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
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

void DailyFileSink::flush_() { write_pending(false); }

const std::string& DailyFileSink::day_at(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != day_second_) {
    day_second_ = secs;
    day_text_ = day_of(secs);
  }
  return day_text_;
}

void DailyFileSink::run_writer() {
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

void DailyFileSink::write_pending(bool closing) {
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
    file_.write(batch_marks_[i].day, batch_.data() + begin, end - begin);
  }
  batch_.clear();
  batch_marks_.clear();
  // A flood's buffer is not kept for the quiet that follows: a steady pace fills far less than
  // kFullBytes between two writes.
  if (batch_.capacity() > kFullBytes) std::string().swap(batch_);
  if (dropped)
    file_.notice(kWarn, "log: " + std::to_string(dropped) + " lines below WARN dropped: " + file_.path() +
                            " could not be written fast enough");
  // A notice may cause another (a rename that fails while keeping the limit): a few at most.
  for (int round = 0; round < 4; ++round) {
    std::vector<RotatingFile::Notice> due = file_.take_notices();
    if (due.empty()) break;
    std::string today = day_of(time(nullptr));
    for (const auto& [level, text] : due) {
      std::string line = notice_ ? notice_(level, text) : std::string();
      if (!line.empty()) file_.write(today, line.data(), line.size());
    }
  }
  file_.take_notices();
  if (closing) file_.close();
}

}  // namespace logging
