// The support library of the tests and the bench: temporary directories, waiting for conditions,
// files, child processes, the unit as a child process, and (in the headers included below) the
// MQTT client, the trace reader and the command builder. The brokers are in broker.h.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "mqtt_client.h"
#include "vcd.h"

namespace support {

class Broker;

// Returns the process to the state a fresh test process has: the settings and the RCUNIT_
// environment, the log (closed), the simulated board and its devices, and each module's own
// state through that module's reset. The test programs' main calls it before every test, so
// that tests never see what an earlier test left (gtest_repeat, one process for many tests);
// a module that keeps state across calls adds its reset here.
void reset_process_state();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end unless
// kept. The prefix names it: rcunit-test-, rcunit-bench-.
class TempDir {
 public:
  TempDir() : TempDir("rcunit-test") {}
  // Under $TMPDIR (or /tmp) unless the parent is named.
  explicit TempDir(const std::string& prefix, const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Left in place at the end, and by remove_temp_dirs().
  void keep();

 private:
  std::string path_;
  bool keep_ = false;
};
// Removes every TempDir of this process that is not kept, for a process that ends at a signal
// without running destructors (the bench).
void remove_temp_dirs();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// With this mode, also for a file that exists; throws, naming the file, when it cannot.
void write_file(const std::string& path, const std::string& content, mode_t mode);
bool exists(const std::string& path);
// Runs a shell command to its end; its standard output ("" when it cannot be run).
std::string output_of(const std::string& command);
// Whether every thread of the process is stopped (SIGSTOP has taken hold: kill returns before).
bool process_stopped(pid_t pid);

// Polls the condition until it holds or the deadline passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A loopback TCP port that was free a moment ago.
int free_port();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_open(int port);

// Ends a process group if this test process ends first, however it ends (a crash, a sanitizer's
// abort, ctest's kill at a timeout), so that no broker or unit outlives a failed test: a watcher
// process in a group of its own waits on a socket that only this process holds the other end of.
// dismiss(), or the guard's end, lets the group be: call it once the group is gone.
class GroupGuard {
 public:
  GroupGuard() = default;
  ~GroupGuard() { dismiss(); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  // Watches this group (and no longer the one before).
  void watch(pid_t group);
  void dismiss();

 private:
  int socket_ = -1;
  pid_t watcher_ = -1;
};

// Starts a program (looked up in our PATH) in a process group of its own, whose ID is the
// child's: the environment added to ours, no signal blocked, standard input from /dev/null, its
// output into the two files.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err);

// Points the program's settings at a temporary base directory and brings the log up there.
// Returns the log file's path.
std::string start_logging(const std::string& base_dir);
// The log's lines, the date and level prefix kept.
std::vector<std::string> log_lines(const std::string& base_dir);
// Whether some log line ends in "[LEVEL] message".
bool log_has(const std::string& base_dir, const std::string& level, const std::string& message);
int log_count(const std::string& base_dir, const std::string& level, const std::string& message);
// When each such line was written, on the log's own clock: milliseconds since the epoch.
std::vector<int64_t> log_times_ms(const std::string& base_dir, const std::string& level, const std::string& message);

// The real rcunit binary as a child process, its output in files.
class Unit {
 public:
  // `args`: the program's arguments.
  Unit(const std::string& base_dir, const std::map<std::string, std::string>& env,
       const std::vector<std::string>& args = {});
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; the wait status (-1 when it did not end in time).
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  TempDir outputs_;
  pid_t pid_ = -1;
  GroupGuard guard_;
  int status_ = -1;
  bool ended_ = false;
};

// Runs the rcunit binary to its end with these settings; its wait status and its outputs.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult run_unit(const std::string& base_dir, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Writes ca.crt, server.crt (for 127.0.0.1) and server.key into the directory, made with the
// openssl tool; a second call into another directory makes an unrelated CA.
void make_tls_files(const std::string& dir);

}  // namespace support
