/*
 * Holds the common ground of the tests: resetting the process between tests, temporary
 * directories, files, log reading, waiting, and running programs. spawn() starts a program in a
 * process group of its own, GroupGuard forks a watcher that kills that group if the test process
 * dies, and Unit joins the two around the program under test, with its output in a TempDir. Forks
 * and the writing of Unit's script share fork_lock(). The log readers flush first and then read
 * the file afresh, and wait_until() is the polling loop under Unit::wait() and the reset.
 */
#include "support.h"

#include "base/counters.h"
#include "base/handles.h"
#include "broker.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "board/sim.h"
#include "camera/opensh.h"
#include "cloud/request.h"
#include "identity/device_change.h"
#include "identity/fileopen.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/faults.h"
#include "logging/log.h"
#include "logging/threshold.h"
#include "actuation/driver_hold.h"
#include "messaging/freshness.h"
#include "messaging/dispatch.h"
#include "messaging/link_rtt.h"
#include "messaging/mqtt.h"
#include "messaging/rates.h"
#include "messaging/sender_clock.h"
#include "sensors/INA226.h"
#include "sensors/battery.h"
#include "sensors/estop_input.h"
#include "sensors/heat.h"
#include "sensors/warm.h"
#include "settings/settings.h"
#include "update/apply.h"
#include "update/state.h"

extern char** environ;

namespace support {

void reset_process_state() {
  // A camera reload still running on its thread reads the settings: let it end first; so does
  // an update.
  wait_until([] { return !refresh_cam_pending(); }, std::chrono::seconds(30));
  update_stop();
  update_on_progress(nullptr);
  update_on_switched(nullptr);
  // Names are collected first because unsetenv changes the array being walked. strcspn cuts each
  // entry at the "=": "RCUNIT_X=1" gives "RCUNIT_X".
  std::vector<std::string> ours;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "RCUNIT_", 7) == 0) ours.emplace_back(*e, std::strcspn(*e, "="));
  }
  for (const std::string& name : ours) unsetenv(name.c_str());
  g_settings = Settings{};
  my_log_close();
  sim::reset();
  actuation_reset();
  INA226_reset();
  heat_reset();
  battery_reset();
  estop_input_reset();
  alarm_configure(0.0, 0.0);
  judg_reset();
  buffer_device[0] = buffer_version[0] = '\0';
  buffer_device_change_fail[0] = '\0';
  ip_address[0] = '\0';
  request_values_reset();
  gwebcam[0] = '\0';
  mqtt_reset();
  freshness_reset();
  driver_hold_reset();
  update_state_forget();
  counters_reset();
  faults_reset();
  log_threshold_clear();
  rates_clear();
  rates_take_report_now();
  link_rtt_reset();
  sender_clock_reset();
}

namespace {

std::mutex temp_dirs_lock;
std::vector<std::string> temp_dirs;  // not kept, not yet removed

void forget_temp_dir(const std::string& path) {
  std::lock_guard<std::mutex> g(temp_dirs_lock);
  temp_dirs.erase(std::remove(temp_dirs.begin(), temp_dirs.end(), path), temp_dirs.end());
}

}  // namespace

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  const char* tmp = getenv("TMPDIR");
  // A given parent wins, then a TMPDIR that is set and not empty, then /tmp. With neither, the
  // prefix "unit" gives the pattern "/tmp/unit-XXXXXX".
  std::string under = !parent.empty() ? parent : tmp && *tmp ? tmp : "/tmp";
  std::string pattern = under + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error(pattern + ": " + strerror(errno));
  path_ = buf.data();
  // mkdtemp makes the directory for its owner alone (0700); this lets other users enter and read
  // it.
  chmod(path_.c_str(), 0755);
  std::lock_guard<std::mutex> g(temp_dirs_lock);
  temp_dirs.push_back(path_);
}

TempDir::~TempDir() {
  forget_temp_dir(path_);
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::keep() {
  keep_ = true;
  forget_temp_dir(path_);
}

void remove_temp_dirs() {
  std::lock_guard<std::mutex> g(temp_dirs_lock);
  // The TempDir objects may still be alive. Their destructors then find nothing in the list and
  // nothing on disk, which both steps accept.
  for (const std::string& dir : temp_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  temp_dirs.clear();
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
  // A file that is missing or cannot be opened reads as "", the same as an empty one; pollers such
  // as ConfigServer's wait for the port rely on that.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(path + ": " + strerror(errno));
  // open() applies the umask, and uses the mode only when it makes the file. With umask 022 and
  // mode 0666 a new file starts as 0644 and becomes 0666 here.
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

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string output_of(const std::string& command) {
  std::string out;
  PipeHandle p{popen(command.c_str(), "r")};
  char buffer[4096];
  size_t n = 0;
  while (p && (n = fread(buffer, 1, sizeof buffer, p.get())) > 0) out.append(buffer, n);
  return out;
}

bool process_stopped(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return false;
  bool all = true, any = false;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = read_file(tasks + "/" + e->d_name + "/stat");
    // The name in parentheses may itself hold spaces or a ")", so the last one is sought; the
    // state letter is two places on. In "1234 (my prog) T 1", the ")" is at 13 and the T at 15.
    size_t paren = stat.rfind(')');
    any = true;
    // A thread that ended since the listing reads as "", which counts as not stopped, so the
    // caller has to ask again.
    all = all && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  }
  closedir(d);
  return any && all;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    // A last look at the deadline: the condition may have come true since the check above.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel choose a free port. It is not reserved once the socket closes, so it
  // should be used soon.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string start_logging(const std::string& base_dir) {
  g_settings.base_dir = base_dir.back() == '/' ? base_dir : base_dir + "/";
  if (logconf_create() != 0 || logprject_Init() != 0) throw std::runtime_error("log set-up failed");
  return log_file_path();
}

std::vector<std::string> log_lines(const std::string& base_dir) {
  // Lines below WARN of this process wait in memory for a moment.
  my_log_flush();
  std::vector<std::string> lines;
  std::istringstream in(read_file(base_dir + "/log/log.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int log_count(const std::string& base_dir, const std::string& level, const std::string& message) {
  // Only the end of a line is compared: "[WARN] low" matches a line that ends so, but not one that
  // ends in "[WARN] low battery".
  std::string tail = "[" + level + "] " + message;
  int n = 0;
  for (const std::string& l : log_lines(base_dir)) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

std::vector<int64_t> log_times_ms(const std::string& base_dir, const std::string& level, const std::string& message) {
  std::string tail = "[" + level + "] " + message;
  std::vector<int64_t> out;
  for (const std::string& l : log_lines(base_dir)) {
    if (l.size() < tail.size() || l.compare(l.size() - tail.size(), tail.size(), tail) != 0) continue;
    struct tm t {};
    int ms = 0;
    if (sscanf(l.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec,
               &ms) != 7)
      continue;
    // struct tm counts years from 1900 and months from 0: year 2000 becomes 100 and January 0.
    // With tm_isdst at -1, mktime works out summer time for that local date; its result is in
    // seconds, so 7 s and 250 ms give 7250.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    out.push_back(int64_t{mktime(&t)} * 1000 + ms);
  }
  return out;
}

bool log_has(const std::string& base_dir, const std::string& level, const std::string& message) {
  return log_count(base_dir, level, message) > 0;
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Held around every fork of the tests' children and around writing a script they will run: a
// child forked while a script is open for writing holds it open until its own exec, and running
// that script then fails (ETXTBSY), so the shell goes on to the next program of that name on
// the PATH (the real pkill, which would end every browser on the machine).
std::mutex& fork_lock() {
  static std::mutex lock;
  return lock;
}

void GroupGuard::watch(pid_t group) {
  dismiss();
  int fds[2];
  // An id of 0 or below must not be watched: for the -1 of a failed fork, kill(-group) would aim
  // at process 1, and for 0 at the watcher's own group.
  if (group <= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(fork_lock());
    pid = fork();
  }
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the tests have threads.
    setpgid(0, 0);  // outside the test's group, which ctest may kill as a whole
    // The watcher must keep only its own end. A copy of fds[1] left open here would stop read()
    // from ever seeing the end of the stream, and copies of other guards' sockets would do the
    // same to their watchers.
    dup2(fds[0], 0);
    if (close_range(1, ~0U, 0) != 0) {
      for (int fd = 1; fd < 4096; ++fd) close(fd);
    }
    char c = 0;
    ssize_t n;
    // One byte means dismiss() was called; 0 means the other end closed without it, which the
    // kernel also does when the test process is killed.
    while ((n = read(0, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 0) kill(-group, SIGKILL);  // the test process is gone without a word
    _exit(0);
  }
  close(fds[0]);
  socket_ = fds[1];
  watcher_ = pid;
}

void GroupGuard::dismiss() {
  if (socket_ < 0) return;
  send(socket_, "d", 1, MSG_NOSIGNAL);  // should the watcher be gone, there is nobody left to tell
  close(socket_);
  socket_ = -1;
  while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
  }
  watcher_ = -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
  // Everything that allocates happens before the fork: the tests have threads (MQTT clients),
  // and a child of a threaded process may only make async-signal-safe calls until it execs.
  std::map<std::string, std::string> all;
  // The child gets the test's environment with `env` laid over it. Each entry is split at its
  // first "=", so a value may contain more of them.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Taken only now that `env_strings` is complete: growing it could move the strings and leave
  // these pointers dangling.
  for (std::string& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  {
    std::lock_guard<std::mutex> g(fork_lock());
    pid = fork();
  }
  if (pid != 0) return pid;
  setpgid(0, 0);
  // A signal the parent blocks (the bench waits for its stop signals on a thread) would stay
  // blocked across the exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  // The program is looked up on the PATH of the test process, not the one in `env`. The exit code
  // 127 below is the one a shell gives for a command not found.
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

void make_tls_files(const std::string& dir) {
  std::string d = "'" + dir + "'";
  // A self-signed CA signs a server certificate for 127.0.0.1. The address goes into
  // subjectAltName because TLS clients look for an IP address there. The steps are joined by &&,
  // so the first failure fails the whole; `dir` must not contain a single quote, which would end
  // the quoting.
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rcunit-test-ca "
      "-keyout ca.key -out ca.crt && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.ext -out server.crt && chmod 644 ca.crt server.crt server.key";
  if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed in " + dir);
}

Unit::Unit(const std::string& base_dir, const std::map<std::string, std::string>& env,
           const std::vector<std::string>& args) {
  // Harmless stand-ins for what the unit does to the machine: it must not reboot this machine,
  // nor end the browsers of other tests.
  mkdir(outputs_.file("bin").c_str(), 0755);
  // Found ahead of the real pkill through the PATH below, it notes its arguments in pkill.log in
  // the unit's base directory and ends nothing.
  std::string shim = outputs_.file("bin/pkill");
  {
    std::lock_guard<std::mutex> g(fork_lock());
    write_file(shim, "#!/bin/sh\necho \"$*\" >> \"$RCUNIT_BASE_DIR/pkill.log\"\n");
    chmod(shim.c_str(), 0755);
  }
  const char* path = getenv("PATH");
  // Defaults that a test can override: `env` is laid over them further down. Only RCUNIT_BASE_DIR
  // is set after that, so it matches `base_dir` whatever `env` says.
  std::map<std::string, std::string> all = {
      {"PATH", outputs_.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
      {"RCUNIT_STARTUP_PAUSE_S", "0"},
      {"RCUNIT_MQTT_START_DELAY_S", "0"},
      {"RCUNIT_COMMAND_QUIET_S", "0"},
      {"RCUNIT_REBOOT_COMMAND", "echo reboot >> \"$RCUNIT_BASE_DIR/reboots\""},
      {"RCUNIT_BROWSER", "/bin/true"},
      {"RCUNIT_CONFIG_URL", "http://127.0.0.1:1"},
      {"RCUNIT_HTTP_CONNECT_TIMEOUT_S", "2"},
      {"RCUNIT_HTTP_TIMEOUT_S", "5"},
      {"RCUNIT_THERMAL_FILE", base_dir + "/thermal"},
  };
  if (const char* user = getenv("USER")) all["RCUNIT_DESKTOP_USER"] = user;
  if (getuid() == 0) all["RCUNIT_DESKTOP_USER"] = "root";
  for (const auto& [k, v] : env) all[k] = v;
  all["RCUNIT_BASE_DIR"] = base_dir;
  std::vector<std::string> argv = {RCUNIT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, all, outputs_.file("out"), outputs_.file("err"));
  guard_.watch(pid_);
}

Unit::~Unit() {
  // Once running() has reaped the unit, its id may belong to another process, so it is not
  // signalled again.
  if (!ended_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  // A sanitized build of the program reports on its standard error and goes on (or is killed
  // before its exit status could say so): the report fails the test that ran it.
  std::string e = err();
  for (const char* mark : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", "runtime error:"}) {
    // The report is quoted from the start of its line: without a newline before it, rfind gives
    // npos and npos + 1 is 0, the start of the text. The first mark found ends the search, so a
    // unit adds one failure at most.
    size_t at = e.find(mark);
    if (at != std::string::npos) {
      ADD_FAILURE() << "the unit's standard error holds a sanitizer report:\n" << e.substr(e.rfind('\n', at) + 1, 20000);
      break;
    }
  }
}

bool Unit::running() {
  // After the unit is reaped, another waitpid would fail and look like a running process, so
  // `ended_` decides from then on.
  if (ended_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) ended_ = true;
  return !ended_;
}

int Unit::wait(std::chrono::milliseconds deadline) {
  wait_until([&] { return !running(); }, deadline);
  // This is the raw status from waitpid, to be read with WIFEXITED and the like: exit code 3 is
  // 768. -1 says the unit still runs.
  return ended_ ? status_ : -1;
}

void Unit::signal(int sig) { kill(pid_, sig); }

std::string Unit::out() const { return read_file(outputs_.file("out")); }
std::string Unit::err() const { return read_file(outputs_.file("err")); }

RunResult run_unit(const std::string& base_dir, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds deadline) {
  Unit u(base_dir, env);
  int status = u.wait(deadline);
  // A unit still running at the deadline gives -1 and its output so far; the braces are filled
  // before `u` is destroyed and the unit killed.
  return {status, u.out(), u.err()};
}

}  // namespace support
