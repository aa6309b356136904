/*
 * Runs private MQTT brokers as child processes for the tests and refuses one that listens outside
 * loopback. The way is the same for each kind: find a free port, write the configuration into a
 * temporary directory, spawn, wait until the port accepts, then match the process's open sockets
 * against the kernel's tables under /proc. Broker and FleetBroker hold either a mosquitto process
 * ID or an EjabberdNode, and the presence of node_ decides where log() and the other calls go.
 * EjabberdNode tracks two processes, the runuser child that can be waited for and the Erlang VM
 * below it that takes the signals. Restarts reuse the written files, so readiness is judged by
 * counting start lines in the log rather than by finding one.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

BrokerKind test_broker_kind() {
  const char* v = getenv("TEST_BROKER");
  std::string name = v ? v : "";
  if (name.empty() || name == "mosquitto") return BrokerKind::mosquitto;
  if (name == "ejabberd") return BrokerKind::ejabberd;
  throw std::runtime_error("TEST_BROKER: '" + name + "' is neither mosquitto nor ejabberd");
}

std::string broker_name(BrokerKind kind) { return kind == BrokerKind::ejabberd ? "ejabberd" : "mosquitto"; }

namespace {

using namespace std::chrono_literals;

// The socket inodes among a process's open files.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  // A process that has gone, or whose directory cannot be read, gives an empty set, and
  // non_loopback_sockets() then lists nothing for it.
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[64];
    // readlink adds no terminator, so one byte is held back for it. The entries "." and ".." are
    // no links; the call fails for them and they are skipped.
    ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string t = target;
    // "socket:[12345]" has 14 characters: 8 come before the number and 1 after it, so substr(8, 5)
    // gives "12345".
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  closedir(d);
  return inodes;
}

// An address of /proc/net/{tcp,udp}[6]: 32-bit words in hexadecimal, each as the kernel holds it.
std::string proc_address(const std::string& hex, bool v6, bool* loopback) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (!v6) {
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
    *loopback = (ntohl(a.s_addr) >> 24) == 127;
    inet_ntop(AF_INET, &a, text, sizeof text);
  } else {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      // Word i covers hexadecimal digits 8i to 8i+7 and address bytes 4i to 4i+3. Copying the
      // word's bytes, not its value, restores network order just as in the IPv4 case.
      uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
      std::memcpy(a.s6_addr + 4 * i, &word, 4);
    }
    *loopback = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

}  // namespace

// The process's descriptors say which sockets it owns, the tables say where those are bound, and
// the inode number joins the two. The tables are read through the process's own /proc entry, so
// they are those of its network namespace.
std::vector<std::string> non_loopback_sockets(pid_t pid) {
  std::vector<std::string> out;
  std::set<std::string> inodes = socket_inodes(pid);
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    bool v6 = std::string(table).back() == '6';
    bool tcp = table[0] == 't';
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field when split at white space: the two queue sizes form one
      // field, and so do the timer and its expiry, since a colon joins them.
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // UDP has no listening state, so each UDP socket of the process counts; for TCP, connections
      // already made are passed over.
      if (!inodes.count(inode) || (tcp && state != "0A")) continue;  // 0A: listening
      // The address is plain hexadecimal even for IPv6, so the first colon is the one before the
      // port.
      size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      bool loopback = false;
      std::string address = proc_address(local.substr(0, colon), v6, &loopback);
      if (!loopback)
        out.push_back(address + ":" + std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16)) + " (" + table + ")");
    }
  }
  return out;
}

namespace {

// A TCP port free on every one of these addresses a moment ago.
int free_port_on(const std::vector<std::string>& addresses) {
  // free_port() offers a candidate and a trial bind on each address confirms it, for at most 50
  // candidates. The trial sockets are closed again, so nothing holds the port until the caller's
  // process binds it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = free_port();
    bool free = true;
    for (const std::string& address : addresses) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      // After one failed bind the remaining ones are skipped, but each socket is still closed.
      free = free && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
    }
    if (free) return port;
  }
  throw std::runtime_error("no port free on every address asked for");
}

// Twenty letters from A to Z. Erlang nodes connect only when their cookies agree, so
// EjabberdCluster draws one and hands it to both nodes.
std::string random_cookie() {
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 20; ++i) cookie += static_cast<char>('A' + random() % 26);
  return cookie;
}

// Waits for a child; false if it has not ended by the deadline.
bool reap(pid_t pid, std::chrono::milliseconds deadline, int* status = nullptr) {
  int s = 0;
  // waitpid gives 0 while the child runs and -1 if there is no such child; both count as not
  // ended. Success consumes the exit status, so the same child must not be waited for again. The
  // caller's status is written only on success.
  bool ended = wait_until([&] { return waitpid(pid, &s, WNOHANG) == pid; }, deadline);
  if (ended && status) *status = s;
  return ended;
}

// The last lines of a text, for error messages.
std::string tail(const std::string& text, size_t max = 3000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

const char* const kEjabberdUser = "ejabberd";
const char* const kStockCtlConfig = "/etc/ejabberd/ejabberdctl.cfg";

void chown_tree(const std::string& path, uid_t uid, gid_t gid) {
  // lchown changes a symbolic link itself, not the file it points to.
  if (lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed: " + path);
  DIR* d = opendir(path.c_str());
  // This is also the test for a directory: opendir fails on a plain file, which ends the recursion
  // there.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    chown_tree(path + "/" + name, uid, gid);
  }
  closedir(d);
}

}  // namespace

namespace {

// A node made by `make` on `port`, found free; it binds the port a second or so later, and on a
// busy machine another process may take it first: then another free port, twice at most.
std::unique_ptr<EjabberdNode> node_on_a_free_port(int& port,
                                                  const std::function<std::unique_ptr<EjabberdNode>(int)>& make) {
  for (int attempt = 1;; ++attempt) {
    try {
      return make(port);
    } catch (const std::runtime_error& e) {
      // The match relies on start() putting the end of the node's output into its exception, where
      // Erlang names a taken port "eaddrinuse". Any other failure, or a third one, passes on
      // unchanged. Because port is a reference, the caller ends up with the number that worked.
      if (attempt == 3 || std::string(e.what()).find("eaddrinuse") == std::string::npos) throw;
      port = free_port();
    }
  }
}

}  // namespace

EjabberdNode::EjabberdNode(int port, const std::string& config) : EjabberdNode(port, config, Options{}) {}

// The order matters: all files are written first, then handed to the ejabberd user, and only then
// is the node started, since it runs as that user. When start() throws, the destructor does not
// run, so start() ends its own processes before it throws.
EjabberdNode::EjabberdNode(int port, const std::string& config, const Options& options) : port_(port) {
  if (geteuid() != 0) throw std::runtime_error("ejabberd runs as its own user: the ejabberd tests need root");
  passwd* pw = getpwnam(kEjabberdUser);
  if (!pw || access("/usr/sbin/ejabberdctl", X_OK) != 0)
    throw std::runtime_error("ejabberd is not installed (scripts/install-deps installs it)");
  // Nodes of a cluster are given their port by the caller, since both must use the same number; a
  // single node takes one that is free on its own address.
  int dist_port = options.dist_port ? options.dist_port : free_port_on({options.dist_address});
  node_ = "rcunit" + std::to_string(port) + "@" + options.dist_address;

  const std::string d = dir_.path();
  for (const char* sub : {"spool", "log", "modules.d"}) mkdir((d + "/" + sub).c_str(), 0750);
  write_file(dir_.file("ejabberd.yml"), config);
  // No resolver settings of our own; the file only spares a warning on every command.
  write_file(dir_.file("inetrc"), "% rcunit tests: the system resolver as it is\n");
  // The stock settings, but every path in this directory. The stock file's configuration path
  // would win over --config and start the packaged configuration, which listens everywhere.
  std::string ctl_config;
  std::istringstream stock(read_file(kStockCtlConfig));
  const std::regex ours("^\\s*(export\\s+)?(EJABBERD_CONFIG_PATH|EJABBERD_PID_PATH|CONTRIB_MODULES_CONF_DIR|"
                        "INET_DIST_INTERFACE|ERL_DIST_PORT|ERL_EPMD_ADDRESS|ERLANG_NODE)\\b.*");
  // A line is dropped only if it sets one of these names: "export ERL_DIST_PORT=5210" goes, while
  // the same line commented out with # stays, as do all other settings.
  for (std::string line; std::getline(stock, line);) {
    if (!std::regex_match(line, ours)) ctl_config += line + "\n";
  }
  ctl_config += "\n# rcunit tests: this node's files; its distribution on loopback without epmd (and epmd,\n"
                "# should anything start one, on loopback too)\n"
                "EJABBERD_CONFIG_PATH=" + d + "/ejabberd.yml\n"
                "EJABBERD_PID_PATH=" + d + "/ejabberd.pid\n"
                "CONTRIB_MODULES_CONF_DIR=" + d + "/modules.d\n"
                "INET_DIST_INTERFACE=" + options.dist_address + "\n"
                "ERL_DIST_PORT=" + std::to_string(dist_port) + "\n"
                "ERL_EPMD_ADDRESS=127.0.0.1; export ERL_EPMD_ADDRESS\n" + options.ctl_settings;
  write_file(dir_.file("ejabberdctl.cfg"), ctl_config);
  // Erlang looks for this file in HOME, which ctl_argv() points at this directory, and rejects it
  // if group or others have access; hence the mode 0400 below.
  write_file(dir_.file(".erlang.cookie"), options.cookie.empty() ? random_cookie() : options.cookie);
  chmod(dir_.file(".erlang.cookie").c_str(), 0400);
  // This comes after the last file is written: whatever root created later would not belong to the
  // node's user.
  chown_tree(d, pw->pw_uid, pw->pw_gid);
  chmod(d.c_str(), 0750);
  start();
}

EjabberdNode::~EjabberdNode() { stop(); }

// One command line serves the node itself ("foreground") and the control commands, so both share
// the node name, the directories and the cookie. The caller's arguments go last, after
// ejabberdctl's own options.
std::vector<std::string> EjabberdNode::ctl_argv(const std::vector<std::string>& args) const {
  // runuser, not ejabberdctl's own su: as root, ejabberdctl re-executes itself through su with
  // the stock settings.
  const std::string d = dir_.path();
  std::vector<std::string> argv = {"runuser", "-u", kEjabberdUser, "--", "env", "HOME=" + d,
                                   "ejabberdctl", "--config-dir", d, "--ctl-config", d + "/ejabberdctl.cfg",
                                   "--spool", d + "/spool", "--logs", d + "/log", "--node", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void EjabberdNode::start() {
  // A child that has ended by itself still counts as started here until running() or stop() has
  // noted its end.
  if (child_ > 0) return;
  // Without this, a restart could read the number of the previous VM from the old file.
  unlink(dir_.file("ejabberd.pid").c_str());
  // The listener takes connections into its backlog before the node has its hosts and account
  // tables: the node is ready when its log says it has started (every configuration here logs
  // at level info), this time.
  const int starts_before = starts();
  child_ = spawn(ctl_argv({"foreground"}), {}, dir_.file("out"), dir_.file("out"));
  guard_.watch(child_);
  auto output = [&] { return tail(read_file(dir_.file("out"))) + "\n" + tail(log()); };
  bool ended = false;
  auto ready = [&] { return starts() > starts_before && port_open(port_); };
  // A node that dies early ends the wait at once. This waitpid also reaps it, so the result is
  // kept in ended and the child is not waited for a second time below.
  wait_until([&] { return ready() || (ended = waitpid(child_, nullptr, WNOHANG) == child_); }, 60s, 50ms);
  // The wait can end for either reason or by its deadline, so readiness is asked again. The
  // negative number signals the whole process group, which reaches a VM that has outlived runuser.
  if (ended || !ready()) {
    ::kill(-child_, SIGKILL);
    if (!ended) reap(child_, 10s);
    guard_.dismiss();
    child_ = -1;
    throw std::runtime_error("ejabberd did not start on port " + std::to_string(port_) + ":\n" + output());
  }
  wait_until([&] { return !read_file(dir_.file("ejabberd.pid")).empty(); }, 10s);
  // An empty file gives 0, which the next line treats as a failure: without the VM's number its
  // sockets cannot be checked. The check needs the VM because child_ is only runuser.
  beam_ = std::atoi(read_file(dir_.file("ejabberd.pid")).c_str());
  std::vector<std::string> outside = beam_ > 0 ? non_loopback_sockets(beam_) : std::vector<std::string>{"no PID file"};
  if (!outside.empty()) {
    std::string list;
    for (const std::string& s : outside) list += " " + s;
    stop();
    throw std::runtime_error("ejabberd listened outside loopback, stopped:" + list);
  }
}

void EjabberdNode::stop() {
  if (child_ <= 0) return;
  // The signal goes to the VM so that it can shut down in order, but the wait is on child_, since
  // only a direct child can be waited for; runuser ends once its command has.
  if (beam_ > 0) ::kill(beam_, SIGTERM);
  // With no VM number known nothing was asked to end, so the 20 seconds are skipped and the group
  // is killed directly.
  if (beam_ <= 0 || !reap(child_, 20s)) {
    ::kill(-child_, SIGKILL);
    reap(child_, 10s);
  }
  guard_.dismiss();
  // Both numbers are cleared once the processes are gone: the system may give them to others, and
  // a later call must not signal those.
  child_ = -1;
  beam_ = -1;
}

// Killing the VM lets runuser end by itself; the whole group is killed if the VM's number is
// unknown or runuser is still there after 10 seconds.
void EjabberdNode::kill() {
  if (child_ <= 0) return;
  ::kill(beam_ > 0 ? beam_ : -child_, SIGKILL);
  if (!reap(child_, 10s)) {
    ::kill(-child_, SIGKILL);
    reap(child_, 10s);
  }
  guard_.dismiss();
  child_ = -1;
  beam_ = -1;
}

// Asking also reaps: a child found to have ended is forgotten here, which is why the method is not
// const, and start() can then launch the node again.
bool EjabberdNode::running() {
  if (child_ <= 0) return false;
  if (waitpid(child_, nullptr, WNOHANG) == child_) {
    guard_.dismiss();
    child_ = -1;
    beam_ = -1;
  }
  return child_ > 0;
}

std::string EjabberdNode::log() const { return read_file(dir_.file("log/ejabberd.log")); }

// Counts the start lines in the log. start() and join_cluster() compare the number before and
// after, since lines of earlier starts may still be there: with one present, they wait for the
// second.
int EjabberdNode::starts() const {
  std::string text = log();
  int n = 0;
  for (size_t at = text.find(" is started in the node "); at != std::string::npos; at = text.find(" is started in the node ", at + 1))
    ++n;
  return n;
}

std::string EjabberdNode::ctl(const std::vector<std::string>& args) const {
  // Shared by all nodes and atomic, because register_users() calls ctl() from several threads at
  // once and each command needs an output file of its own.
  static std::atomic<int> serial{0};
  std::string out = dir_.file("ctl-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
  pid_t pid = spawn(ctl_argv(args), {}, out, out);
  int status = 0;
  if (!reap(pid, 60s, &status)) {
    ::kill(-pid, SIGKILL);
    reap(pid, 10s);
    throw std::runtime_error("ejabberdctl " + args.at(0) + " did not end");
  }
  // Read before the status is judged, so that a failure can carry the output and the file is
  // removed either way.
  std::string text = read_file(out);
  unlink(out.c_str());
  // A command ended by a signal fails as well. The number in the message is the raw wait status,
  // so exit code 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ejabberdctl " + args.at(0) + " failed (" + std::to_string(status) + "):\n" + text);
  return text;
}

void EjabberdNode::register_users(const std::vector<std::pair<std::string, std::string>>& accounts) const {
  std::vector<std::thread> threads;
  // One slot for each account, sized before the threads start: each thread writes only its own, so
  // no lock is needed.
  std::vector<std::string> errors(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. An exception that left
    // a thread would end the whole program, so its text is stored instead.
    threads.emplace_back([&, i] {
      try {
        ctl({"register", accounts[i].first, "localhost", accounts[i].second});
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // All threads are joined before anything is thrown, since they refer to local variables of this
  // call. The first error in account order is then the one reported.
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
}

void EjabberdNode::join_cluster(const EjabberdNode& other) const {
  // Taken before the command, as the restart may be logged before ctl() returns. The wait below
  // asks for cluster() last because that runs a whole ejabberdctl command.
  const int starts_before = starts();
  ctl({"join_cluster", other.node()});
  // The joining node restarts ejabberd within itself, and serves again once that has started.
  if (!wait_until([&] { return starts() > starts_before && port_open(port_) && cluster().size() >= 2; }, 60s, 200ms))
    throw std::runtime_error("ejabberd node " + node_ + " did not join " + other.node() + ":\n" + tail(log()));
}

std::vector<std::string> EjabberdNode::cluster() const {
  std::vector<std::string> nodes;
  std::string text;
  try {
    text = ctl({"list_cluster"});
  } catch (const std::exception&) {
    // A node in the middle of its restart cannot answer; an empty list lets join_cluster() go on
    // polling instead of failing.
    return nodes;
  }
  std::regex name("'([^']+@[^']+)'");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
    nodes.push_back((*it)[1]);
  return nodes;
}

std::string ejabberd_test_config(int port, bool accounts, const std::string& tls_dir) {
  std::string c = "hosts: [localhost]\nloglevel: info\n";
  c += accounts ? "auth_method: internal\n"
                : "auth_method: anonymous\nanonymous_protocol: login_anon\nallow_multiple_connections: true\n";
  if (!tls_dir.empty())
    c += "certfiles: [\"" + tls_dir + "/server.crt\", \"" + tls_dir + "/server.key\"]\nca_file: \"" + tls_dir + "/ca.crt\"\n";
  c += "listen:\n  - {port: " + std::to_string(port) + ", ip: \"127.0.0.1\", module: mod_mqtt" +
       (tls_dir.empty() ? "" : ", tls: true") + "}\n";
  c += "modules:\n  mod_mqtt: {access_publish: {\"#\": [allow]}, access_subscribe: {\"#\": [allow]}}\n";
  return c;
}

Broker::Broker(const std::string& user, const std::string& password, const std::string& tls_dir)
    : Broker(test_broker_kind(), user, password, tls_dir) {}

Broker::Broker(BrokerKind kind, const std::string& user, const std::string& password, const std::string& tls_dir)
    : kind_(kind), user_(user), password_(password), port_(free_port()) {
  if (kind_ == BrokerKind::ejabberd) {
    // port_ goes in by reference, so a retry also changes the port this broker reports, and the
    // configuration is built anew for each port tried.
    node_ = node_on_a_free_port(port_, [&](int port) {
      return std::make_unique<EjabberdNode>(port, ejabberd_test_config(port, !user.empty(), tls_dir));
    });
    // Accounts are registered through the running node, so this can only follow its start.
    if (!user.empty()) node_->register_users({{user, password}});
    return;
  }
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                     // As root the broker drops to its own user, who cannot write in our directory.
                     "log_dest stderr\n" +
                     "log_type all\n" + "persistence false\n" + "set_tcp_nodelay true\n" +
                     // The tests judge the unit, not the broker's flow control: nothing is dropped
                     // for a client that reads slowly (a sanitized unit under a flood).
                     "max_queued_messages 0\n";
  if (user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    // mosquitto_passwd -b adds to an existing file and does not create one.
    write_file(dir_.file("passwd"), "");
    std::string cmd = "mosquitto_passwd -b " + dir_.file("passwd") + " '" + user + "' '" + password + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    // A broker started as root runs as its own user, who does not own this file and must be able
    // to read it.
    chmod(dir_.file("passwd").c_str(), 0644);
    conf += "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n";
  }
  // These settings belong to the listener named before them, so they must follow the listener
  // line.
  if (!tls_dir.empty())
    conf += "cafile " + tls_dir + "/ca.crt\ncertfile " + tls_dir + "/server.crt\nkeyfile " + tls_dir + "/server.key\n";
  start_mosquitto_with(conf);
}

// No account is set, so client_user() is empty. Connections are not among the logged types, so
// connection_attempts() finds none on such a broker.
Broker::Broker(Measured m) : kind_(BrokerKind::mosquitto), port_(free_port()) {
  start_mosquitto_with("listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                       std::string(m.nodelay ? "set_tcp_nodelay true\n" : "") +
                       "log_dest stderr\nlog_type error\nlog_type warning\n");
}

// The constructor is private, which std::make_unique could not reach.
std::unique_ptr<Broker> Broker::measured(bool nodelay) { return std::unique_ptr<Broker>(new Broker(Measured{nodelay})); }

// The file stays in place, so a later start() after stop() brings the broker back with the same
// port and settings.
void Broker::start_mosquitto_with(const std::string& conf) {
  write_file(dir_.file("mosquitto.conf"), conf);
  start();
}

std::string mosquitto_version() {
  FILE* p = popen("mosquitto -h 2>&1", "r");
  char line[200] = "";
  if (p) {
    // If nothing could be read the line is emptied, and the result is an empty string.
    if (!fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
  }
  std::string v = line;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

Broker::~Broker() { stop(); }

void Broker::start() {
  if (node_) return node_->start();
  if (pid_ > 0) return;
  pid_ = spawn({"mosquitto", "-c", dir_.file("mosquitto.conf")}, {}, dir_.file("out"), dir_.file("err"));
  guard_.watch(pid_);
  if (!wait_until([&] { return port_open(port_); }, std::chrono::seconds(10))) {
    // Stopped before its error file is read, so that the message holds all it wrote.
    stop();
    throw std::runtime_error("mosquitto did not start: " + read_file(dir_.file("err")));
  }
  // Unlike with ejabberd, the spawned process is the broker itself, so its number can be checked
  // directly.
  std::vector<std::string> outside = non_loopback_sockets(pid_);
  if (!outside.empty()) {
    stop();
    throw std::runtime_error("mosquitto listened outside loopback, stopped: " + outside.front());
  }
}

void Broker::stop() {
  if (node_) return node_->stop();
  // A second call does nothing, which lets the destructor follow an explicit stop().
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  // Waits until the broker has ended, so that it no longer holds the port when start() is called
  // again.
  waitpid(pid_, &status, 0);
  guard_.dismiss();
  pid_ = -1;
}

std::string Broker::log() const { return node_ ? node_->log() : read_file(dir_.file("err")); }

// Counts over the whole log, so the connections of a single step are the difference between a
// count before and one after it. The two brokers word the line differently, and node_ picks the
// pattern.
int Broker::connection_attempts() const {
  std::string text = log();
  std::regex accepted(node_ ? "Accepted connection 127\\.0\\.0\\.1:" : "New connection from 127\\.0\\.0\\.1");
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), accepted), std::sregex_iterator()));
}

bool Broker::logged_tls_refusal() const {
  return log().find(node_ ? "TLS failed" : "OpenSSL Error") != std::string::npos;
}

// The account given to the constructor comes first. An anonymous ejabberd gets the fixed login
// that the cluster uses too, and an anonymous mosquitto an empty name, which makes unit_env()
// leave out both login settings.
std::string Broker::client_user() const {
  if (!user_.empty()) return user_;
  return kind_ == BrokerKind::ejabberd ? EjabberdCluster::client_user() : "";
}

std::string Broker::client_password() const {
  if (!user_.empty()) return password_;
  return kind_ == BrokerKind::ejabberd ? EjabberdCluster::client_password() : "";
}

std::map<std::string, std::string> Broker::unit_env() const {
  std::map<std::string, std::string> env = {{"RCUNIT_BROKER_PORT", std::to_string(port_)}};
  if (!client_user().empty()) {
    env["RCUNIT_BROKER_USER"] = client_user();
    env["RCUNIT_BROKER_PASSWORD"] = client_password();
  }
  return env;
}

namespace {

// Replaces every match of `pattern` in an example file, which must have one, or fails.
std::string replace_in_example(const std::string& text, const std::string& pattern, const std::string& with) {
  std::regex re(pattern, std::regex::multiline);
  // regex_replace returns the text unchanged when nothing matches. Without this check, an example
  // whose wording had changed would start a broker on its stock port or with its stock files.
  if (!std::regex_search(text, re)) throw std::runtime_error("example lacks '" + pattern + "'");
  return std::regex_replace(text, re, with);
}

const std::string kPackaging = std::string(RCUNIT_SOURCE_DIR) + "/packaging/";

}  // namespace

FleetBroker::FleetBroker(BrokerKind kind, const std::vector<std::pair<std::string, std::string>>& accounts,
                         const std::string& observer)
    : kind_(kind), port_(free_port()) {
  if (kind == BrokerKind::ejabberd) {
    std::string conf = read_file(kPackaging + "ejabberd/rcunit-ejabberd.yml");
    // $1 puts the indentation back, on which YAML depends: "    port: 1883" becomes "    port:
    // 41883".
    conf = replace_in_example(conf, "^([ ]*)port: 1883$", "$1port: " + std::to_string(port_));
    // The example listens on every address, which EjabberdNode::start() would refuse.
    conf = replace_in_example(conf, "^([ ]*)ip: \"::\"$", "$1ip: \"127.0.0.1\"");
    // $& keeps the matched line, and the new rule goes below it, two spaces deeper, as its first
    // entry. The other rules of the example stay as they are.
    if (!observer.empty())
      conf = replace_in_example(conf, "^([ ]*)access_subscribe:$", "$&\n$1  \"#\": [{allow: {user: " + observer + "}}]");
    node_ = std::make_unique<EjabberdNode>(port_, conf);
    node_->register_users(accounts);
    return;
  }
  write_file(dir_.file("passwd"), "");
  for (const auto& [user, password] : accounts) {
    std::string cmd = "mosquitto_passwd -b '" + dir_.file("passwd") + "' '" + user + "' '" + password + "'";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  }
  chmod(dir_.file("passwd").c_str(), 0644);
  std::string acl = read_file(kPackaging + "mosquitto/rcunit-broker.acl");
  // In an ACL file a topic line applies to the user named above it, so a block added at the end
  // leaves the rules of the others alone.
  if (!observer.empty()) acl += "\nuser " + observer + "\ntopic read #\n";
  write_file(dir_.file("acl"), acl);
  std::string conf = read_file(kPackaging + "mosquitto/rcunit-broker.conf");
  conf = replace_in_example(conf, "^listener 1883$", "listener " + std::to_string(port_) + " 127.0.0.1");
  conf = replace_in_example(conf, "^password_file .*$", "password_file " + dir_.file("passwd"));
  conf = replace_in_example(conf, "^acl_file .*$", "acl_file " + dir_.file("acl"));
  conf += "persistence false\nlog_dest stderr\nlog_type all\n";
  write_file(dir_.file("mosquitto.conf"), conf);
  pid_ = spawn({"mosquitto", "-c", dir_.file("mosquitto.conf")}, {}, dir_.file("out"), dir_.file("err"));
  guard_.watch(pid_);
  std::string failure;
  // The sockets are checked only once the port accepts; both failures then share one way out.
  if (!wait_until([&] { return port_open(port_); })) {
    failure = "mosquitto did not start: " + read_file(dir_.file("err"));
  } else if (std::vector<std::string> outside = non_loopback_sockets(pid_); !outside.empty()) {
    failure = "mosquitto listened outside loopback: " + outside.front();
  }
  if (!failure.empty()) {
    // The destructor does not run for a constructor that throws, so the process is ended here.
    stop();
    throw std::runtime_error(failure);
  }
}

FleetBroker::~FleetBroker() { stop(); }

void FleetBroker::stop() {
  // With ejabberd pid_ stays -1 and nothing happens here: the node is stopped by its own
  // destructor.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  guard_.dismiss();
  pid_ = -1;
}

std::string FleetBroker::log() const { return node_ ? node_->log() : read_file(dir_.file("err")); }

EjabberdCluster::EjabberdCluster() {
  // One distribution port on two loopback addresses: without epmd a node finds another on its
  // own port number.
  int dist_port = free_port_on({"127.0.0.1", "127.0.0.2"});
  // Both nodes get this cookie and the same distribution port; only their loopback addresses
  // differ, which lets them bind the same number side by side.
  std::string cookie = random_cookie();
  int port_a = free_port();
  a_ = node_on_a_free_port(port_a, [&](int port) {
    return std::make_unique<EjabberdNode>(port, ejabberd_test_config(port, false),
                                          EjabberdNode::Options{"127.0.0.1", dist_port, cookie, ""});
  });
  int port_b = free_port();
  b_ = node_on_a_free_port(port_b, [&](int port) {
    return std::make_unique<EjabberdNode>(port, ejabberd_test_config(port, false),
                                          EjabberdNode::Options{"127.0.0.2", dist_port, cookie, ""});
  });
  // Both nodes must be running, since the command goes to b and b then contacts a. Members are
  // destroyed in reverse order, so b stops before a.
  b_->join_cluster(*a_);
}

}  // namespace support
