#include "support.h"

#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "logging/log.h"
#include "actuation/driver_hold.h"
#include "messaging/freshness.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt.h"
#include "sensors/INA226.h"
#include "sensors/battery.h"
#include "sensors/estop_input.h"
#include "sensors/heat.h"
#include "sensors/warm.h"
#include "settings/settings.h"

extern char** environ;

namespace support {

void reset_process_state() {
  // A camera reload still running on its thread reads the settings: let it end first.
  wait_until([] { return !refresh_cam_pending(); }, std::chrono::seconds(30));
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
}

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rcunit-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  std::string tail = "[" + level + "] " + message;
  int n = 0;
  for (const std::string& l : log_lines(base_dir)) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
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
    dup2(fds[0], 0);
    if (close_range(1, ~0U, 0) != 0) {
      for (int fd = 1; fd < 4096; ++fd) close(fd);
    }
    char c = 0;
    ssize_t n;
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
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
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
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

void make_tls_files(const std::string& dir) {
  std::string d = "'" + dir + "'";
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rcunit-test-ca "
      "-keyout ca.key -out ca.crt && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.ext -out server.crt && chmod 644 ca.crt server.crt server.key";
  if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed in " + dir);
}

MqttClient::MqttClient(int port, const std::string& user, const std::string& password) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
  mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect(mosq_, "127.0.0.1", port, 60);
  mosquitto_loop_start(mosq_);
  wait_until([&] { return connected(); });
}

MqttClient::MqttClient(const Broker& broker) : MqttClient(broker.port(), broker.client_user(), broker.client_password()) {}

MqttClient::~MqttClient() {
  // The network thread ends by itself once disconnected; cancelling it (force) can leave one of
  // the library's mutexes locked as it is destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool MqttClient::connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return connected_;
}

void MqttClient::on_connect(struct mosquitto* m, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> g(c->lock_);
  c->connected_ = rc == 0;
  for (const std::string& t : c->subscriptions_) mosquitto_subscribe(m, nullptr, t.c_str(), 0);
}

void MqttClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> g(c->lock_);
  c->messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen), msg->retain});
}

void MqttClient::subscribe(const std::string& topic) {
  {
    std::lock_guard<std::mutex> g(lock_);
    subscriptions_.push_back(topic);
  }
  int mid = 0;
  mosquitto_subscribe(mosq_, &mid, topic.c_str(), 0);
  // A publish after this returns reaches us once the broker has the subscription; a short
  // round trip through our own topic makes sure of it.
  std::string probe = "rcunit-test/probe/" + std::to_string(reinterpret_cast<uintptr_t>(this));
  mosquitto_subscribe(mosq_, nullptr, probe.c_str(), 0);
  mosquitto_publish(mosq_, nullptr, probe.c_str(), 1, "x", 1, false);
  wait_until([&] { return !messages_on(probe).empty(); }, std::chrono::seconds(5));
  std::lock_guard<std::mutex> g(lock_);
  messages_.erase(std::remove_if(messages_.begin(), messages_.end(), [&](const Message& m) { return m.topic == probe; }),
                  messages_.end());
}

void MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

std::vector<Message> MqttClient::messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return messages_;
}

std::vector<Message> MqttClient::messages_on(const std::string& topic) const {
  std::vector<Message> out;
  for (const Message& m : messages()) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

void MqttClient::clear() {
  std::lock_guard<std::mutex> g(lock_);
  messages_.clear();
}

Unit::Unit(const std::string& base_dir, const std::map<std::string, std::string>& env) {
  // Harmless stand-ins for what the unit does to the machine: it must not reboot this machine,
  // nor end the browsers of other tests.
  mkdir(outputs_.file("bin").c_str(), 0755);
  std::string shim = outputs_.file("bin/pkill");
  {
    std::lock_guard<std::mutex> g(fork_lock());
    write_file(shim, "#!/bin/sh\necho \"$*\" >> \"$RCUNIT_BASE_DIR/pkill.log\"\n");
    chmod(shim.c_str(), 0755);
  }
  const char* path = getenv("PATH");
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
  pid_ = spawn({RCUNIT_BINARY}, all, outputs_.file("out"), outputs_.file("err"));
  guard_.watch(pid_);
}

Unit::~Unit() {
  if (!ended_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  // A sanitized build of the program reports on its standard error and goes on (or is killed
  // before its exit status could say so): the report fails the test that ran it.
  std::string e = err();
  for (const char* mark : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", "runtime error:"}) {
    size_t at = e.find(mark);
    if (at != std::string::npos) {
      ADD_FAILURE() << "the unit's standard error holds a sanitizer report:\n" << e.substr(e.rfind('\n', at) + 1, 20000);
      break;
    }
  }
}

bool Unit::running() {
  if (ended_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) ended_ = true;
  return !ended_;
}

int Unit::wait(std::chrono::milliseconds deadline) {
  wait_until([&] { return !running(); }, deadline);
  return ended_ ? status_ : -1;
}

void Unit::signal(int sig) { kill(pid_, sig); }

std::string Unit::out() const { return read_file(outputs_.file("out")); }
std::string Unit::err() const { return read_file(outputs_.file("err")); }

RunResult run_unit(const std::string& base_dir, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds deadline) {
  Unit u(base_dir, env);
  int status = u.wait(deadline);
  return {status, u.out(), u.err()};
}

std::map<std::string, std::vector<Change>> read_vcd(const std::string& path) {
  std::map<std::string, std::string> names;  // identifier -> name
  std::map<std::string, std::vector<Change>> out;
  std::string text = read_file(path);
  // The file may be read while it is written: leave out a line not yet ended.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  uint64_t t = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("$var", 0) == 0) {
      std::istringstream v(line);
      std::string var, type, width, id, name;
      v >> var >> type >> width >> id >> name;
      names[id] = name;
    } else if (!line.empty() && line[0] == '#') {
      t = std::stoull(line.substr(1));
    } else if (!line.empty() && line[0] == 'b') {
      size_t sp = line.find(' ');
      std::string bits = line.substr(1, sp - 1);
      long value = bits.find_first_of("xz") == std::string::npos ? std::stol(bits, nullptr, 2) : -1;
      out[names[line.substr(sp + 1)]].push_back({t, value});
    } else if (!line.empty() && std::strchr("01xz", line[0]) && names.count(line.substr(1))) {
      out[names[line.substr(1)]].push_back({t, line[0] == '0' ? 0L : line[0] == '1' ? 1L : -1L});
    }
  }
  return out;
}

}  // namespace support
