// What the benchmark runs and watches: a private mosquitto, the rcunit binary in a temporary base
// directory, MQTT clients of its own, the unit's trace read as it grows, and the kernel's
// accounting of the unit's process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace bench {

// From here on SIGINT, SIGTERM and SIGHUP end the bench cleanly: the children it started are
// ended by their ids and its temporary directories removed. Call before any other thread starts.
void end_cleanly_on_stop_signals();

// CLOCK_MONOTONIC in nanoseconds: the clock the unit's trace names its time zero on.
int64_t monotonic_ns();
void sleep_until_ns(int64_t t_ns);
void sleep_ms(int ms);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it unless kept.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Left in place at the end, even after a stop signal.
  void keep();

 private:
  std::string path_;
  bool keep_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// A loopback TCP port that was free a moment ago.
int free_port();

// A child in its own process group with its output in files; ended by its id.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err);
// Whether the child has ended (then reaped, its wait status in `status`).
bool child_ended(pid_t pid, int& status);
// SIGTERM, then SIGKILL if it has not ended after the grace; its wait status.
int stop_child(pid_t pid, int grace_ms = 5000);

// A private mosquitto on a free loopback port, with the broker's default limits.
class Broker {
 public:
  explicit Broker(const std::string& dir);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& version() const { return version_; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
  std::string version_;
};

// One of our own clients (MQTT 5, its network loop on a thread of its own).
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Publishes at QoS 0 with the sequence number as the user property "seq"; the monotonic time
  // just before the call.
  int64_t publish(const std::string& topic, const std::string& payload, int64_t seq);
  // Every message received on the topic from now on notes its arrival time under its "seq".
  void subscribe_floor(const std::string& topic, size_t capacity);
  // Arrival time of a sequence number, 0 if it has not arrived.
  int64_t arrived(int64_t seq) const;
  int64_t arrivals() const { return arrivals_.load(); }

 private:
  struct mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> arrivals_{0};
  std::unique_ptr<std::atomic<int64_t>[]> arrival_ns_;
  size_t capacity_ = 0;
  static void on_connect(struct mosquitto*, void*, int);
  static void on_message(struct mosquitto*, void*, const struct mosquitto_message*, const struct mqtt5__property*);
};

// One change of the watched signal, on the monotonic clock.
struct Change {
  int64_t t_ns;
  long value;
};

// Follows a Value Change Dump as it is written and keeps the changes of one signal. The file may
// appear later; a header without "$comment monotonic_ns ..." is an error.
class TraceTail {
 public:
  TraceTail(const std::string& path, const std::string& signal);
  ~TraceTail();
  TraceTail(const TraceTail&) = delete;
  TraceTail& operator=(const TraceTail&) = delete;
  // The header has been read (the board is set up); empty error unless it was unusable.
  bool ready() const { return ready_.load(); }
  std::string error() const;
  size_t count() const;
  std::vector<Change> since(size_t index) const;
  // The last value, or -1 before any.
  long last_value() const;
  // Monotonic time of the last change seen by this program (not the change's own time).
  int64_t last_seen_ns() const { return last_seen_ns_.load(); }

 private:
  void run();
  void parse_line(const std::string& line);
  std::string path_, signal_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> last_seen_ns_{0};
  mutable std::mutex lock_;
  std::string error_;
  std::vector<Change> changes_;
  // parser state, on the tail's thread only
  bool in_header_ = true;
  std::string id_;
  int64_t zero_ns_ = -1;
  uint64_t t_us_ = 0;
};

// The kernel's accounting of a running process, summed over its threads.
struct ProcSample {
  int64_t at_ns = 0;
  std::map<pid_t, int64_t> cpu_ns;    // per thread: time on a CPU
  std::map<pid_t, int64_t> switches;  // per thread: voluntary + involuntary context switches
  bool precise = true;                // cpu_ns from schedstat (ns), else from stat (clock ticks)
};
ProcSample proc_sample(pid_t pid);
// Differences over the threads present in both samples.
int64_t cpu_ns_between(const ProcSample& a, const ProcSample& b);
int64_t switches_between(const ProcSample& a, const ProcSample& b);

struct Memory {
  long rss_kb = -1, pss_kb = -1;
};
Memory proc_memory(pid_t pid);

// utime + stime of the whole process, in nanoseconds (clock-tick resolution); -1 once it is gone.
int64_t process_cpu_ns(pid_t pid);

// The user whose desktop the unit's camera page would open on: ours.
std::string desktop_user();
// A wait status in words ("exit status 7", "killed by Terminated").
std::string describe_status(int status);
// Unsets every RCUNIT_* variable, so that none of ours leaks into a unit the bench starts.
void clear_rcunit_environment();
// /proc/cpuinfo's model name, or "".
std::string cpu_model();
// Nearest rank, NaN for none; a lost command counted as infinitely late is never left out.
double percentile(std::vector<double> v, double p);

// Bytes of the regular files in a directory (the log and its kept days).
long long directory_bytes(const std::string& dir);

}  // namespace bench
