// The sink of a file rule: lines reach the file off the caller's thread. A logging call appends
// to memory and the sink's writer thread writes what waits within 100 ms (at once when 64 KiB
// wait). A line of WARN or above is written before its call returns, with everything before
// it, in order. Should the disk stall until 4 MiB wait, lines below WARN are dropped (and
// counted) rather than held, so that memory stays bounded and no caller waits for the disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/rotating_file.h"

namespace logging {

class DailyFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Renders a line of the writer's own (limit reached, a failed rename) in the rule's format;
  // empty when the rule does not take that level.
  using Notice = std::function<std::string(int level, const std::string& text)>;

  DailyFileSink(std::string path, int keep_days, mode_t perms, uint64_t limit, Notice notice);
  ~DailyFileSink() override;

  // Opens the file and starts the writer; false when the file cannot be opened.
  bool open_now();
  // Writes what waits and closes the file; later lines are dropped.
  void close();

  // Around a fork: no line is half appended while the child is made.
  void before_fork();
  void after_fork_in_parent();
  // In the child only the forking thread lives on: not the writer, nor whoever held the write
  // lock. The child's own lines are written as they come; the parent's waiting ones stay the
  // parent's.
  void after_fork_in_child();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  struct DayMark {
    size_t offset;
    std::string day;
  };

  const std::string& day_at(std::chrono::system_clock::time_point t);
  void run_writer();
  void write_pending(bool closing);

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
  RotatingFile file_;

  std::thread writer_;
  union Orphan {
    Orphan() {}
    ~Orphan() {}
    std::thread writer;
  } orphan_;
};

}  // namespace logging
