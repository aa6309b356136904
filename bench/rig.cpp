#include "rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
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

// What a stop signal must clean up: children still running, directories not yet removed.
std::mutex owned_lock;
std::vector<pid_t> owned_children;
std::vector<std::string> owned_dirs;

template <typename T>
void forget(std::vector<T>& list, const T& item) {
  std::lock_guard<std::mutex> g(owned_lock);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

bool ended(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

void sleep_briefly() {
  timespec ts{0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

int end_child(pid_t pid, int grace_ms) {
  int status = -1;
  if (ended(pid, status)) return status;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < grace_ms; waited += 10) {
    if (ended(pid, status)) return status;
    sleep_briefly();
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

void end_cleanly_on_stop_signals() {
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
    std::lock_guard<std::mutex> g(owned_lock);
    for (pid_t pid : owned_children) end_child(pid, 2000);
    for (const std::string& dir : owned_dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    _exit(128 + sig);
  }).detach();
}

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t t_ns) {
  timespec ts{static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_ms(int ms) { sleep_until_ns(monotonic_ns() + int64_t{ms} * 1000000); }

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rcunit-bench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error(pattern + ": " + strerror(errno));
  path_ = buf.data();
  chmod(path_.c_str(), 0755);
  std::lock_guard<std::mutex> g(owned_lock);
  owned_dirs.push_back(path_);
}

TempDir::~TempDir() {
  forget(owned_dirs, path_);
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::keep() {
  keep_ = true;
  forget(owned_dirs, path_);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error(path + ": " + strerror(errno));
  fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      throw std::runtime_error(path + ": " + strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error(std::string("no free loopback port: ") + strerror(errno));
  }
  close(fd);
  return ntohs(a.sin_port);
}

namespace {

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Held while forking, so that a stop signal never misses a child.
  std::lock_guard<std::mutex> g(owned_lock);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid != 0) {
    owned_children.push_back(pid);
    return pid;
  }
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = open("/dev/null", O_RDONLY);
  if (o < 0 || e < 0 || in < 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvp(args[0], args.data());
  _exit(127);
}

bool child_ended(pid_t pid, int& status) {
  if (pid <= 0 || !ended(pid, status)) return false;
  forget(owned_children, pid);
  return true;
}

int stop_child(pid_t pid, int grace_ms) {
  if (pid <= 0) return -1;
  int status = end_child(pid, grace_ms);
  forget(owned_children, pid);
  return status;
}

Broker::Broker(const std::string& dir) : dir_(dir), port_(free_port()) {
  write_file(dir_ + "/mosquitto.conf", "listener " + std::to_string(port_) +
                                           " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                           "log_dest stderr\nlog_type error\nlog_type warning\n");
  pid_ = spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, {}, dir_ + "/mosquitto.out", dir_ + "/mosquitto.err");
  int status;
  for (int i = 0; !port_open(port_); ++i) {
    bool gone = child_ended(pid_, status);
    if (gone || i > 1000) {
      if (!gone) stop_child(pid_);
      pid_ = -1;
      throw std::runtime_error("mosquitto did not start: " + read_file(dir_ + "/mosquitto.err"));
    }
    sleep_ms(10);
  }
  FILE* p = popen("mosquitto -h 2>&1", "r");
  char line[200] = "";
  if (p) {
    if (!fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
  }
  version_ = line;
  while (!version_.empty() && (version_.back() == '\n' || version_.back() == ' ')) version_.pop_back();
}

Broker::~Broker() { stop_child(pid_); }

Client::Client(int port) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(mosq_, &Client::on_connect);
  mosquitto_message_v5_callback_set(mosq_, &Client::on_message);
  int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 60);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("connect: ") + mosquitto_strerror(rc));
  mosquitto_loop_start(mosq_);
  for (int i = 0; !connected_; ++i) {
    if (i > 1000) throw std::runtime_error("our MQTT client did not connect");
    sleep_ms(10);
  }
}

Client::~Client() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void Client::on_connect(struct mosquitto*, void* self, int result) {
  static_cast<Client*>(self)->connected_ = result == 0;
}

void Client::on_message(struct mosquitto*, void* self, const struct mosquitto_message*,
                        const mosquitto_property* props) {
  int64_t now = monotonic_ns();
  auto* c = static_cast<Client*>(self);
  char* name = nullptr;
  char* value = nullptr;
  if (mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false) && value) {
    long long seq = strtoll(value, nullptr, 10);
    if (seq >= 0 && static_cast<size_t>(seq) < c->capacity_) {
      c->arrival_ns_[static_cast<size_t>(seq)].store(now);
      ++c->arrivals_;
    }
  }
  free(name);
  free(value);
}

void Client::subscribe_floor(const std::string& topic, size_t capacity) {
  arrival_ns_.reset(new std::atomic<int64_t>[capacity]);
  for (size_t i = 0; i < capacity; ++i) arrival_ns_[i].store(0);
  capacity_ = capacity;
  const std::string probe_topic = "rcunit-bench/probe";
  mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0);
  mosquitto_subscribe(mosq_, nullptr, probe_topic.c_str(), 0);
  // The broker takes subscriptions in order: once a probe comes back, the first one holds too.
  int64_t probe = static_cast<int64_t>(capacity) - 1;
  for (int i = 0; arrived(probe) == 0; ++i) {
    if (i > 500) throw std::runtime_error("the floor's subscription did not take");
    if (i % 50 == 0) publish(probe_topic, "", probe);
    sleep_ms(10);
  }
  arrival_ns_[static_cast<size_t>(probe)].store(0);
  arrivals_ = 0;
}

int64_t Client::publish(const std::string& topic, const std::string& payload, int64_t seq) {
  mosquitto_property* props = nullptr;
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "seq", std::to_string(seq).c_str());
  int64_t now = monotonic_ns();
  int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                false, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
  return now;
}

int64_t Client::arrived(int64_t seq) const {
  if (seq < 0 || static_cast<size_t>(seq) >= capacity_) return 0;
  return arrival_ns_[static_cast<size_t>(seq)].load();
}

TraceTail::TraceTail(const std::string& path, const std::string& signal) : path_(path), signal_(signal) {
  thread_ = std::thread([this] { run(); });
}

TraceTail::~TraceTail() {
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
  if (line.empty()) return;
  if (in_header_) {
    long long zero = 0;
    char type[32], id[32], name[64];
    int width = 0;
    if (sscanf(line.c_str(), "$comment monotonic_ns %lld $end", &zero) == 1) {
      zero_ns_ = zero;
    } else if (sscanf(line.c_str(), "$var %31s %d %31s %63s $end", type, &width, id, name) == 4 && signal_ == name) {
      id_ = id;
    } else if (line.rfind("$enddefinitions", 0) == 0) {
      in_header_ = false;
      std::lock_guard<std::mutex> g(lock_);
      if (zero_ns_ < 0) error_ = path_ + " names no time zero ($comment monotonic_ns): the unit predates it";
      if (id_.empty()) error_ = path_ + " has no signal " + signal_;
      ready_ = true;
    }
    return;
  }
  if (line[0] == '#') {
    t_us_ = strtoull(line.c_str() + 1, nullptr, 10);
  } else if (line[0] == 'b' && !id_.empty()) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos || line.compare(sp + 1, std::string::npos, id_) != 0) return;
    long value = strtol(line.substr(1, sp - 1).c_str(), nullptr, 2);
    int64_t now = monotonic_ns();
    std::lock_guard<std::mutex> g(lock_);
    changes_.push_back({zero_ns_ + static_cast<int64_t>(t_us_) * 1000, value});
    last_seen_ns_ = now;
  }
}

void TraceTail::run() {
  int fd = -1;
  while (!stop_ && (fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) sleep_ms(2);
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

long long status_field(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return atoll(status.c_str() + at + strlen(key));
}

// utime + stime of /proc/.../stat in nanoseconds (clock-tick resolution).
int64_t stat_cpu_ns(const std::string& path) {
  std::string stat = read_file(path);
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
      s.cpu_ns[tid] = atoll(schedstat.c_str());
    } else {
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
  if (rollup.empty()) return m;
  m.rss_kb = static_cast<long>(status_field(rollup, "\nRss:"));
  m.pss_kb = static_cast<long>(status_field(rollup, "\nPss:"));
  return m;
}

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
