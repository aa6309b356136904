// Shared by the tests: temporary directories, waiting for conditions, files, an MQTT client,
// child processes and a VCD trace reader. The brokers are in broker.h.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace support {

class Broker;

// Returns the process to the state a fresh test process has: the settings and the RCUNIT_
// environment, the log (closed), the simulated board and its devices, and each module's own
// state through that module's reset. The test programs' main calls it before every test, so
// that tests never see what an earlier test left (gtest_repeat, one process for many tests);
// a module that keeps state across calls adds its reset here.
void reset_process_state();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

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
// child's: the environment added to ours, standard input from /dev/null, its output into the
// two files.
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

struct Message {
  std::string topic;
  std::string payload;
  bool retain;
};

// A test client: connects, subscribes, keeps every message it receives.
class MqttClient {
 public:
  explicit MqttClient(int port, const std::string& user = "", const std::string& password = "");
  // With the login the broker's test clients use.
  explicit MqttClient(const Broker& broker);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  bool connected() const;
  void subscribe(const std::string& topic);
  void publish(const std::string& topic, const std::string& payload, bool retain = false);
  std::vector<Message> messages() const;
  std::vector<Message> messages_on(const std::string& topic) const;
  void clear();

 private:
  struct mosquitto* mosq_;
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  bool connected_ = false;
  std::vector<std::string> subscriptions_;
  static void on_connect(struct mosquitto*, void*, int);
  static void on_message(struct mosquitto*, void*, const struct mosquitto_message*);
};

// The real rcunit binary as a child process, its output in files.
class Unit {
 public:
  Unit(const std::string& base_dir, const std::map<std::string, std::string>& env);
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

// A Value Change Dump read back: per signal name, its values in time order.
struct Change {
  uint64_t t;
  long value;  // -1 for x/z
};
std::map<std::string, std::vector<Change>> read_vcd(const std::string& path);

}  // namespace support
