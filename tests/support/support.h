// Shared by the tests: temporary directories, waiting for conditions, files, a private
// mosquitto broker, an MQTT client, child processes and a VCD trace reader.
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

// Points the program's settings at a temporary base directory and brings the log up there.
// Returns the log file's path.
std::string start_logging(const std::string& base_dir);
// The log's lines, the date and level prefix kept.
std::vector<std::string> log_lines(const std::string& base_dir);
// Whether some log line ends in "[LEVEL] message".
bool log_has(const std::string& base_dir, const std::string& level, const std::string& message);
int log_count(const std::string& base_dir, const std::string& level, const std::string& message);

// A private mosquitto on a free loopback port.
class Broker {
 public:
  // With a user and password, anonymous clients are refused. With a TLS directory (see
  // make_tls_files) the listener speaks TLS with that directory's server certificate.
  explicit Broker(const std::string& user = "", const std::string& password = "", const std::string& tls_dir = "");
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  int port() const { return port_; }
  void stop();
  // Starts again on the same port.
  void start();
  // The broker's own log (connections, refusals).
  std::string log() const;

 private:
  TempDir dir_;
  std::string user_, password_;
  int port_;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain;
};

// A test client: connects, subscribes, keeps every message it receives.
class MqttClient {
 public:
  explicit MqttClient(int port, const std::string& user = "", const std::string& password = "");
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
