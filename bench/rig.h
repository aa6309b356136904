// What the benchmark runs and watches, on the tests' support library (the broker, the MQTT client,
// temporary directories, the trace reader): the rcunit binary as a child, the commands' arrivals,
// the unit's trace read as it grows, and the kernel's accounting of the unit's process.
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

#include "broker.h"
#include "support.h"

namespace bench {

using support::Broker;
using support::monotonic_ns;
using support::read_file;
using support::TempDir;
// A file with this mode (0644 unless given); throws when it cannot.
inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  support::write_file(path, content, mode);
}

// From here on SIGINT, SIGTERM and SIGHUP end the bench cleanly: the children it started are
// ended by their ids and its temporary directories removed. Call before any other thread starts.
void end_cleanly_on_stop_signals();

void sleep_until_ns(int64_t t_ns);
void sleep_ms(int ms);

// A loopback TCP port that was free a moment ago.
using support::free_port;

// support::spawn's child (its own process group, its output in files), ended by its id at a stop
// signal.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err);
// Whether the child has ended (then reaped, its wait status in `status`).
bool child_ended(pid_t pid, int& status);
// SIGTERM, then SIGKILL if it has not ended after the grace; its wait status.
int stop_child(pid_t pid, int grace_ms = 5000);

// The bench's side of support's MQTT client: numbered commands published at QoS 0, and the arrival
// time of each numbered message on one topic.
class Client {
 public:
  explicit Client(int port);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Publishes with the sequence number as the user property "seq"; the monotonic time just
  // before the call.
  int64_t publish(const std::string& topic, const std::string& payload, int64_t seq);
  // Every message received on the topic from now on notes its arrival time under its "seq".
  void subscribe_floor(const std::string& topic, size_t capacity);
  // Arrival time of a sequence number, 0 if it has not arrived.
  int64_t arrived(int64_t seq) const;
  int64_t arrivals() const { return arrivals_.load(); }

 private:
  std::atomic<int64_t> arrivals_{0};
  std::unique_ptr<std::atomic<int64_t>[]> arrival_ns_;
  size_t capacity_ = 0;
  support::MqttClient mqtt_;  // last: its thread ends before the arrivals go
};

// The "seq" user property of a message, -1 when it has none.
int64_t seq_of(const support::Message& m);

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
  support::VcdParser parser_;  // on the tail's thread only
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> last_seen_ns_{0};
  mutable std::mutex lock_;
  std::string error_;
  std::vector<Change> changes_;
};

// The changes of one signal in a finished trace, on the monotonic clock; `error` says why there
// are none when the trace is unusable.
std::vector<Change> read_trace(const std::string& path, const std::string& signal, std::string& error);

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

// Pss_Anon is the process's own (heap, stacks, the libraries' relocated data); the rest of PSS
// is its share of file pages, which shrinks with every other process that maps the same files.
struct Memory {
  long rss_kb = -1, pss_kb = -1, pss_anon_kb = -1;
};
Memory proc_memory(pid_t pid);
// The process's peak resident memory so far (VmHWM), in kB; -1 once it is gone.
long peak_memory_kb(pid_t pid);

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
