/*
 * Starts and ends child processes, sends and times numbered MQTT messages, follows a signal trace
 * and reads a process's CPU time, context switches and memory from /proc. A child goes from spawn
 * to child_ended or stop_child, and owned_children lists the ones that the stop-signal thread must
 * end if it acts first. Publish times and trace changes are both on the monotonic clock, so they
 * can be subtracted from each other. Process samples are plain snapshots: take two and pass them
 * to the functions that compute the difference.
 */
#include "rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {
namespace {

// What a stop signal must end: children still running. Temporary directories are support's to
// remove, and the brokers' process groups end with this process (support::GroupGuard).
std::mutex owned_lock;
// Guarded by owned_lock: spawn adds a pid, and forget removes it once the child is reaped.
std::vector<pid_t> owned_children;

void forget(pid_t pid) {
  std::lock_guard<std::mutex> g(owned_lock);
  owned_children.erase(std::remove(owned_children.begin(), owned_children.end(), pid), owned_children.end());
}

// A true result has also reaped the child, so its status can be fetched this way only once. A
// child still running gives 0 from waitpid, which reads as not ended.
bool ended(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

void sleep_briefly() {
  timespec ts{0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Leaves owned_children alone, because the signal thread calls this with owned_lock held and
// forget would lock it again. The grace is spent in 10 ms steps: 2000 ms allows 200 polls before
// SIGKILL.
int end_child(pid_t pid, int grace_ms) {
  int status = -1;
  if (ended(pid, status)) return status;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < grace_ms; waited += 10) {
    if (ended(pid, status)) return status;
    sleep_briefly();
  }
  // SIGKILL cannot be caught or ignored, so the wait after it may block without a time limit.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

void end_cleanly_on_stop_signals() {
  // Static because the detached thread still reads the set after this function has returned.
  static sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  // Blocked here, so in every thread started later; children get their own mask back (spawn).
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([] {
    int sig = 0;
    sigwait(&stops, &sig);
    fprintf(stderr, "rcunit_bench: %s: ending what it started\n", strsignal(sig));
    // Held until _exit, so spawn cannot start another child while the listed ones are being ended.
    std::lock_guard<std::mutex> g(owned_lock);
    for (pid_t pid : owned_children) end_child(pid, 2000);
    support::remove_temp_dirs();
    // Skips static destructors, which other threads could still be relying on. The status follows
    // the shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    _exit(128 + sig);
  }).detach();
}

// The deadline is absolute, so starting again after an interrupted sleep does not lengthen it. A
// time already past returns at once.
void sleep_until_ns(int64_t t_ns) {
  timespec ts{static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than a 32-bit int holds.
void sleep_ms(int ms) { sleep_until_ns(monotonic_ns() + int64_t{ms} * 1000000); }

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
  // Held while forking, so that a stop signal never misses a child.
  std::lock_guard<std::mutex> g(owned_lock);
  pid_t pid = support::spawn(argv, env, out, err);
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  owned_children.push_back(pid);
  return pid;
}

bool child_ended(pid_t pid, int& status) {
  // A pid of 0 or -1 would make waitpid take any child of the group or of the process, so neither
  // may reach it.
  if (pid <= 0 || !ended(pid, status)) return false;
  forget(pid);
  return true;
}

int stop_child(pid_t pid, int grace_ms) {
  // The guard matters: kill with -1 would signal every process we are permitted to signal.
  if (pid <= 0) return -1;
  int status = end_child(pid, grace_ms);
  forget(pid);
  return status;
}

Client::Client(int port) : mqtt_(port) {
  if (!mqtt_.connected()) throw std::runtime_error("our MQTT client did not connect");
  mqtt_.keep_messages(false);
}

// The first "seq" property wins. The -1 for none fails the range check in subscribe_floor's hook,
// so unnumbered messages are skipped.
int64_t seq_of(const support::Message& m) {
  for (const auto& [name, value] : m.user)
    if (name == "seq") return strtoll(value.c_str(), nullptr, 10);
  return -1;
}

// The array and the hook are in place before the subscription, so the first message already finds
// its slot. With a capacity of 1000, numbers 0 to 999 are noted and 1000 is ignored. A number
// received twice keeps the later time and counts twice in arrivals_.
void Client::subscribe_floor(const std::string& topic, size_t capacity) {
  arrival_ns_.reset(new std::atomic<int64_t>[capacity]);
  // Zero stands for "not arrived" in arrived(), so each slot is set explicitly rather than relying
  // on what new leaves there.
  for (size_t i = 0; i < capacity; ++i) arrival_ns_[i].store(0);
  capacity_ = capacity;
  mqtt_.set_hook([this, topic](const support::Message& m) {
    int64_t seq = seq_of(m);
    if (m.topic != topic || seq < 0 || static_cast<size_t>(seq) >= capacity_) return;
    // Stored before the count goes up, so a reader that sees the new count can also read this
    // time.
    arrival_ns_[static_cast<size_t>(seq)].store(m.arrived_ns);
    ++arrivals_;
  });
  mqtt_.subscribe(topic, 0);
}

int64_t Client::publish(const std::string& topic, const std::string& payload, int64_t seq) {
  support::Publish numbered;
  numbered.qos = 0;
  numbered.user = {{"seq", std::to_string(seq)}};
  // Read after the properties are built, so that preparing them is not counted as delivery time.
  int64_t now = monotonic_ns();
  int rc = mqtt_.publish_v5(topic, payload, numbered);
  if (rc != 0) throw std::runtime_error("publish: MQTT error " + std::to_string(rc));
  return now;
}

int64_t Client::arrived(int64_t seq) const {
  if (seq < 0 || static_cast<size_t>(seq) >= capacity_) return 0;
  return arrival_ns_[static_cast<size_t>(seq)].load();
}

TraceTail::TraceTail(const std::string& path, const std::string& signal) : path_(path), signal_(signal) {
  // Started in the body, not the initializer list: stop_, lock_ and the other members declared
  // after thread_ must exist before run() uses them.
  thread_ = std::thread([this] { run(); });
}

TraceTail::~TraceTail() {
  // run() checks this between reads and sleeps. Lines it has not read by then are dropped.
  stop_ = true;
  thread_.join();
}

std::string TraceTail::error() const {
  std::lock_guard<std::mutex> g(lock_);
  return error_;
}

size_t TraceTail::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return changes_.size();
}

// Returns a copy, which the caller can use while the tail goes on appending. With 5 changes,
// since(3) gives the last 2 and since(5) gives none.
std::vector<Change> TraceTail::since(size_t index) const {
  std::lock_guard<std::mutex> g(lock_);
  if (index >= changes_.size()) return {};
  return std::vector<Change>(changes_.begin() + static_cast<long>(index), changes_.end());
}

long TraceTail::last_value() const {
  std::lock_guard<std::mutex> g(lock_);
  return changes_.empty() ? -1 : changes_.back().value;
}

void TraceTail::parse_line(const std::string& line) {
  bool header = !parser_.header_done();
  support::Change c{};
  const std::string* name = parser_.feed(line, c);
  // True only for the line that completes the header. The error is set before ready_, so whoever
  // sees ready() can rely on error().
  if (header && parser_.header_done()) {
    std::lock_guard<std::mutex> g(lock_);
    if (parser_.zero_ns() < 0) error_ = path_ + " names no time zero ($comment monotonic_ns): the unit predates it";
    if (!parser_.declares(signal_)) error_ = path_ + " has no signal " + signal_;
    ready_ = true;
    return;
  }
  if (!name || *name != signal_ || !parser_.header_done()) return;
  int64_t now = monotonic_ns();
  std::lock_guard<std::mutex> g(lock_);
  // The factor of 1000 takes trace time as microseconds: with time zero at 7,000,000,000 ns, a
  // change at 2500 lands at 7,002,500,000 ns.
  changes_.push_back({parser_.zero_ns() + static_cast<int64_t>(c.t) * 1000, c.value});
  last_seen_ns_ = now;
}

// On success `error` keeps what the caller passed in, so pass it empty and check it before using
// the changes.
std::vector<Change> read_trace(const std::string& path, const std::string& signal, std::string& error) {
  std::istringstream in(read_file(path));
  support::VcdParser parser;
  std::vector<Change> changes;
  support::Change c{};
  for (std::string line; std::getline(in, line);) {
    const std::string* name = parser.feed(line, c);
    if (name && *name == signal && parser.header_done())
      changes.push_back({parser.zero_ns() + static_cast<int64_t>(c.t) * 1000, c.value});
  }
  if (!parser.header_done()) error = path + ": no trace header";
  else if (parser.zero_ns() < 0) error = path + " names no time zero ($comment monotonic_ns)";
  else if (!parser.declares(signal)) error = path + " has no signal " + signal;
  return changes;
}

void TraceTail::run() {
  int fd = -1;
  while (!stop_ && (fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) sleep_ms(2);
  // Reached without a descriptor only when the tail was stopped before the file could be opened.
  if (fd < 0) return;
  std::string pending;
  char buf[1 << 16];
  while (!stop_) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        parse_line(pending.substr(start, nl - start));
      // Keeps an unfinished last line for the next read: of "#12\n1" only "#12" is parsed now, and
      // "1" waits for the rest.
      pending.erase(0, start);
      continue;
    }
    // At the end of what is written: look again shortly. The trace carries its own times, so
    // polling costs no precision, and a file watch would wake this thread inside every write of
    // the unit's, on the unit's time.
    sleep_ms(1);
  }
  close(fd);
}

namespace {

// Thread ids of a process.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return tids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(static_cast<pid_t>(atol(e->d_name)));
  }
  closedir(d);
  return tids;
}

// Callers start the key with a newline so that it matches at a line's start only; otherwise
// "voluntary_ctxt_switches:" would also be found inside "nonvoluntary_ctxt_switches:". An absent
// key gives 0.
long long status_field(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return atoll(status.c_str() + at + strlen(key));
}

// utime + stime of /proc/.../stat in nanoseconds (clock-tick resolution).
int64_t stat_cpu_ns(const std::string& path) {
  std::string stat = read_file(path);
  // The name in parentheses may itself contain spaces or a ')', so fields are counted from the
  // last one.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = atoll(field.c_str());
    if (i == 15) stime = atoll(field.c_str());
  }
  // At 100 ticks a second a tick is 10,000,000 ns, so utime 7 and stime 3 make 100 ms.
  return (utime + stime) * (1000000000 / sysconf(_SC_CLK_TCK));
}

}  // namespace

std::string desktop_user() {
  if (getuid() == 0) return "root";
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "nobody";
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

void clear_rcunit_environment() {
  // Names are collected first because unsetenv changes the very array the loop walks.
  std::vector<std::string> ours;
  for (char** e = environ; *e; ++e) {
    if (!strncmp(*e, "RCUNIT_", 7)) ours.push_back(std::string(*e).substr(0, std::string(*e).find('=')));
  }
  for (const std::string& k : ours) unsetenv(k.c_str());
}

std::string cpu_model() {
  std::string info = read_file("/proc/cpuinfo");
  size_t at = info.find("model name");
  if (at == std::string::npos) return "";
  size_t colon = info.find(':', at), end = info.find('\n', at);
  return colon == std::string::npos ? "" : info.substr(colon + 2, end - colon - 2);
}

// Sorts its own copy. For 4 values, p50 gives rank 2 and p99 gives ceil(3.96) = 4, the largest; p0
// is raised to rank 1. Infinite values sort last, so they show up in the high percentiles.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::max<size_t>(rank, 1) - 1];
}

int64_t process_cpu_ns(pid_t pid) { return stat_cpu_ns("/proc/" + std::to_string(pid) + "/stat"); }

ProcSample proc_sample(pid_t pid) {
  ProcSample s;
  s.at_ns = monotonic_ns();
  std::string base = "/proc/" + std::to_string(pid) + "/task/";
  for (pid_t tid : threads_of(pid)) {
    std::string dir = base + std::to_string(tid);
    std::string schedstat = read_file(dir + "/schedstat");
    if (!schedstat.empty()) {
      // The first number in schedstat is the time spent running, and atoll stops at the space
      // after it.
      s.cpu_ns[tid] = atoll(schedstat.c_str());
    } else {
      // A single thread without schedstat marks the whole sample as imprecise.
      s.precise = false;
      s.cpu_ns[tid] = stat_cpu_ns(dir + "/stat");
    }
    std::string status = read_file(dir + "/status");
    s.switches[tid] = status_field(status, "\nvoluntary_ctxt_switches:") +
                      status_field(status, "\nnonvoluntary_ctxt_switches:");
  }
  return s;
}

namespace {

// A thread found only in b has no starting value and one found only in a has no end, so both are
// left out: {1:100, 2:50} to {1:130, 3:40} gives 30.
int64_t between(const std::map<pid_t, int64_t>& a, const std::map<pid_t, int64_t>& b) {
  int64_t sum = 0;
  for (const auto& [tid, value] : b) {
    auto before = a.find(tid);
    if (before != a.end()) sum += value - before->second;
  }
  return sum;
}

}  // namespace

int64_t cpu_ns_between(const ProcSample& a, const ProcSample& b) { return between(a.cpu_ns, b.cpu_ns); }
int64_t switches_between(const ProcSample& a, const ProcSample& b) { return between(a.switches, b.switches); }

Memory proc_memory(pid_t pid) {
  Memory m;
  std::string rollup = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // The -1 defaults stay, which keeps "unreadable" apart from a real 0.
  if (rollup.empty()) return m;
  m.rss_kb = static_cast<long>(status_field(rollup, "\nRss:"));
  m.pss_kb = static_cast<long>(status_field(rollup, "\nPss:"));
  m.pss_anon_kb = static_cast<long>(status_field(rollup, "\nPss_Anon:"));
  return m;
}

long peak_memory_kb(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  return status.empty() ? -1 : static_cast<long>(status_field(status, "\nVmHWM:"));
}

// Does not descend into subdirectories. A directory that cannot be opened gives 0 rather than an
// exception.
long long directory_bytes(const std::string& dir) {
  long long total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_ec;
    if (e.is_regular_file(size_ec)) total += static_cast<long long>(e.file_size(size_ec));
  }
  return total;
}

}  // namespace bench
