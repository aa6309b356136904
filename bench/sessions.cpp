// make bench-sessions: many light MQTT sessions from one process against a two-node ejabberd
// cluster on loopback. Each session behaves as a unit does on the wire (CONNECT with its will on
// status/<ID>, the retained "online" status, a report on dev2app/<ID> every few seconds,
// PINGREQ when idle); one subscriber on node a times every report from its send time in the
// payload. Figures: connect rate, delivery p50/p99, each node's RSS per session, and the time for
// the sessions of a SIGKILLed node b to be online again on a. Not a test: it asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "broker.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

// SIGINT or SIGTERM: the load stops and main's destructors end the nodes and remove their files.
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

int64_t now_us() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }

struct Args {
  int sessions = 1000;
  int per_address = 20000;  // sessions per source address, below its ~28,000 ephemeral ports
  int report_period_s = 10;
  int report_seconds = 30;   // how long reports are timed
  int in_flight = 200;      // connects waiting for their CONNACK at once
  int keepalive_s = 60;
};

enum class State { idle, connecting, wait_connack, wait_puback, online };

struct Session {
  int fd = -1;
  int node = 0;  // 0: a, 1: b
  State state = State::idle;
  std::string out, in;
  int64_t next_report_us = 0, last_send_us = 0;
};

std::string remaining_length(size_t n) {
  std::string s;
  do {
    unsigned char b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    s += static_cast<char>(b);
  } while (n);
  return s;
}

std::string field(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

std::string unit_id(int i) {
  char b[24];
  std::snprintf(b, sizeof b, "AB0101L%07d", i);
  return b;
}

std::string connect_packet(const std::string& id, int keepalive_s) {
  const std::string will = "{\"status\":\"offline\",\"reason\":\"lost\",\"id\":\"" + id + "\"}";
  // Clean session, will QoS 1 retained, user name and password.
  std::string body = field("MQTT") + "\x04" + static_cast<char>(0xC0 | 0x20 | 0x08 | 0x04 | 0x02) +
                     static_cast<char>(keepalive_s >> 8) + static_cast<char>(keepalive_s & 0xff);
  body += field(id) + field("status/" + id) + field(will) + field(support::EjabberdCluster::client_user()) +
          field(support::EjabberdCluster::client_password());
  return "\x10" + remaining_length(body.size()) + body;
}

std::string publish_packet(const std::string& topic, const std::string& payload, int qos, bool retain, int packet_id) {
  std::string body = field(topic);
  if (qos) body += std::string{static_cast<char>(packet_id >> 8), static_cast<char>(packet_id & 0xff)};
  body += payload;
  char head = static_cast<char>(0x30 | (qos << 1) | (retain ? 1 : 0));
  return head + remaining_length(body.size()) + body;
}

std::string online_status(const std::string& id, const std::string& ip) {
  return "{\"status\":\"online\",\"id\":\"" + id + "\",\"model\":\"0101\",\"version\":\"1.0.0\",\"ip\":\"" + ip +
         "\",\"started\":\"2026-12-25T08:00:00Z\",\"levels\":{\"warn_v\":11.1,\"change_v\":10.5},\"estop\":false,"
         "\"control\":true}";
}

// The unit's report, with the send time (µs of the steady clock) in place of its temperature's
// decimals nobody reads here: "Tem:" carries it after a '#'.
std::string report(const std::string& id, const std::string& ip) {
  return "{\"body\":{\"ip\":\"" + ip + "\",\"ID\":\"app2dev/" + id + "\",\"V:\":\"12.30\",\"I:\":\"-0.50\",\"Tem:\":\"45.20°C#" +
         std::to_string(now_us()) + "\",\"version\":\"1.0.0\\n\"},\"head\":{\"message_type\":1}}";
}

// One complete MQTT packet at the front of buf: its type byte and body; false when incomplete.
bool take_packet(std::string& buf, unsigned char& type, std::string& body) {
  size_t n = 0, mult = 1, i = 1;
  for (;; ++i) {
    if (i >= buf.size() || i > 4) return false;
    unsigned char b = static_cast<unsigned char>(buf[i]);
    n += (b & 0x7f) * mult;
    mult *= 128;
    if (!(b & 0x80)) break;
  }
  if (buf.size() < i + 1 + n) return false;
  type = static_cast<unsigned char>(buf[0]);
  body = buf.substr(i + 1, n);
  buf.erase(0, i + 1 + n);
  return true;
}

long rss_kb(pid_t pid) {
  std::string s = support::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

class Load {
 public:
  Load(const Args& args, int port_a, int port_b) : args_(args), ports_{port_a, port_b}, sessions_(args.sessions) {
    ep_ = epoll_create1(0);
    for (int i = 0; i < args.sessions; ++i) sessions_[i].node = i % 2;
  }
  ~Load() {
    for (auto& s : sessions_)
      if (s.fd >= 0) close(s.fd);
    if (sub_fd_ >= 0) close(sub_fd_);
    close(ep_);
  }

  std::string address(int i) const { return "127.0.0." + std::to_string(2 + i / args_.per_address); }
  int online() const { return online_; }
  int failed() const { return failed_; }
  std::vector<int64_t>& latencies() { return latencies_; }
  void reporting(bool on) { reporting_ = on; }
  int count_on(int node) const {
    int n = 0;
    for (auto& s : sessions_) n += s.node == node && s.state == State::online;
    return n;
  }

  // The subscriber to dev2app/# on node a: index -1.
  void start_subscriber() {
    sub_fd_ = open_socket("127.0.0.1", ports_[0], -1);
    if (sub_fd_ < 0) throw std::runtime_error("the subscriber cannot connect");
  }
  bool subscribed() const { return subscribed_; }

  // Starts connects for idle sessions while fewer than in_flight wait.
  void pump_connects() {
    for (; next_ < args_.sessions && pending_ < args_.in_flight; ++next_) start_session(next_);
    while (!retry_.empty() && pending_ < args_.in_flight) {
      int i = retry_.back();
      retry_.pop_back();
      start_session(i);
    }
  }
  // After node b is killed: its sessions go to a, as a unit goes down its broker list.
  void fail_over(int from) { failover_from_ = from; }

  void run_for(std::chrono::milliseconds span) {
    const int64_t end = now_us() + span.count() * 1000;
    epoll_event events[512];
    while (now_us() < end) {
      if (stop_requested) throw std::runtime_error("stopped by a signal");
      pump_connects();
      int n = epoll_wait(ep_, events, 512, 10);
      for (int k = 0; k < n; ++k) handle(static_cast<int>(events[k].data.u64), events[k].events);
      timers();
    }
  }

 private:
  int open_socket(const std::string& from, int port, int index) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is chosen at connect, per destination: a source address then serves more sessions.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      std::fprintf(stderr, "bind %s: %s\n", from.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
      std::fprintf(stderr, "connect from %s: %s\n", from.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(index));
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return fd;
  }

  void start_session(int i) {
    Session& s = sessions_[i];
    if (failover_from_ >= 0 && s.node == failover_from_) s.node = 1 - failover_from_;
    s.fd = open_socket(address(i), ports_[s.node], i);
    if (s.fd < 0) {
      ++failed_;
      return;
    }
    s.state = State::connecting;
    s.in.clear();
    s.out.clear();
    ++pending_;
  }

  void drop(int i) {
    Session& s = sessions_[i];
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    if (s.state == State::online) --online_;
    else if (s.state != State::idle) --pending_;
    s.state = State::idle;
    retry_.push_back(i);
  }

  void send(int fd, std::string& out, const std::string& packet, int64_t* last) {
    out += packet;
    if (last) *last = now_us();
    flush(fd, out);
  }
  static void flush(int fd, std::string& out) {
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.erase(0, static_cast<size_t>(n));
    }
  }

  void handle(int index, uint32_t events) {
    if (index == -1) return handle_subscriber(events);
    Session& s = sessions_[index];
    if (s.fd < 0) return;
    if (s.state == State::connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) return drop(index);
      s.state = State::wait_connack;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(index);
      epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
      send(s.fd, s.out, connect_packet(unit_id(index), args_.keepalive_s), &s.last_send_us);
      return;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) {
        s.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return drop(index);
      break;
    }
    unsigned char type;
    std::string body;
    while (take_packet(s.in, type, body)) {
      if (type == 0x20 && s.state == State::wait_connack) {
        if (body.size() < 2 || body[1] != 0) return drop(index);
        s.state = State::wait_puback;
        send(s.fd, s.out, publish_packet("status/" + unit_id(index), online_status(unit_id(index), address(index)), 1, true, 1),
             &s.last_send_us);
      } else if (type == 0x40 && s.state == State::wait_puback) {
        s.state = State::online;
        --pending_;
        ++online_;
        s.next_report_us = now_us() + static_cast<int64_t>(rng_() % (args_.report_period_s * 1000000u));
      }
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drop(index);
  }

  void handle_subscriber(uint32_t events) {
    if (!sub_connected_ && (events & EPOLLOUT)) {
      sub_connected_ = true;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(-1));
      epoll_ctl(ep_, EPOLL_CTL_MOD, sub_fd_, &ev);
      std::string body = field("MQTT") + "\x04" + static_cast<char>(0xC2) + std::string("\x00\x00", 2) +
                         field("bench-subscriber") + field(support::EjabberdCluster::client_user()) +
                         field(support::EjabberdCluster::client_password());
      sub_out_ = "\x10" + remaining_length(body.size()) + body;
      body = std::string("\x00\x01", 2) + field("dev2app/#") + '\0';
      sub_out_ += "\x82" + remaining_length(body.size()) + body;
      flush(sub_fd_, sub_out_);
    }
    char buf[65536];
    for (;;) {
      ssize_t n = recv(sub_fd_, buf, sizeof buf, 0);
      if (n > 0) {
        sub_in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) std::fprintf(stderr, "the subscriber's node closed its connection\n");
      break;
    }
    unsigned char type;
    std::string body;
    const int64_t t = now_us();
    while (take_packet(sub_in_, type, body)) {
      if (type == 0x90) subscribed_ = true;
      if ((type & 0xf0) != 0x30 || !reporting_) continue;
      size_t at = body.find("°C#");
      if (at != std::string::npos) latencies_.push_back(t - std::atoll(body.c_str() + at + 4));
    }
  }

  void timers() {
    const int64_t t = now_us();
    if (t - last_timers_us_ < 20000) return;
    last_timers_us_ = t;
    for (int i = 0; i < args_.sessions; ++i) {
      Session& s = sessions_[i];
      if (s.state != State::online) continue;
      if (reporting_ && t >= s.next_report_us) {
        send(s.fd, s.out, publish_packet("dev2app/" + unit_id(i), report(unit_id(i), address(i)), 0, false, 0), &s.last_send_us);
        s.next_report_us += args_.report_period_s * 1000000LL;
        if (s.next_report_us < t) s.next_report_us = t + args_.report_period_s * 1000000LL;
      } else if (t - s.last_send_us > args_.keepalive_s * 500000LL) {
        send(s.fd, s.out, std::string("\xC0\x00", 2), &s.last_send_us);
      }
      if (!s.out.empty()) flush(s.fd, s.out);
    }
  }

  Args args_;
  int ports_[2];
  std::vector<Session> sessions_;
  std::vector<int> retry_;
  std::vector<int64_t> latencies_;
  int ep_;
  int next_ = 0, pending_ = 0, online_ = 0, failed_ = 0, failover_from_ = -1;
  bool reporting_ = false;
  int sub_fd_ = -1;
  bool sub_connected_ = false, subscribed_ = false;
  std::string sub_in_, sub_out_;
  int64_t last_timers_us_ = 0;
  std::mt19937 rng_{29};
};

// The tests' node configuration, with a listen backlog for thousands of connects at once (the
// listener's default of 5 drops SYNs, and each dropped one waits a second or more to be sent again).
std::string node_config(int port) {
  std::string c = support::ejabberd_test_config(port, false);
  const std::string at = "module: mod_mqtt";
  size_t i = c.find(at);
  if (i == std::string::npos) throw std::runtime_error("the node configuration has no MQTT listener");
  return c.insert(i + at.size(), ", backlog: 4096");
}

int free_port_both() {
  for (;;) {
    int p = support::free_port();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return p;
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs until the condition holds or the deadline passes; the seconds taken, or -1.
template <typename F>
double run_until(Load& load, F done, double deadline_s) {
  auto t0 = Clock::now();
  auto said = t0;
  while (!done()) {
    if (seconds_since(t0) > deadline_s) return -1;
    if (seconds_since(said) > 5) {
      said = Clock::now();
      std::printf("  ... %d online after %.0f s\n", load.online(), seconds_since(t0));
    }
    load.run_for(std::chrono::milliseconds(50));
  }
  return seconds_since(t0);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) throw std::runtime_error(k + " needs a value");
      return std::atoi(argv[++i]);
    };
    if (k == "--sessions") a.sessions = value();
    else if (k == "--per-address") a.per_address = value();
    else if (k == "--report-period") a.report_period_s = value();
    else if (k == "--report-seconds") a.report_seconds = value();
    else if (k == "--in-flight") a.in_flight = value();
    else throw std::runtime_error("unknown option " + k);
  }
  if (a.sessions < 1 || a.per_address < 1 || a.report_period_s < 1 || a.in_flight < 1)
    throw std::runtime_error("every option needs a positive value");
  return a;
}

}  // namespace

int main(int argc, char** argv) try {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  Args args = parse(argc, argv);
  // Every session is a socket here and one on a node, and the nodes inherit this limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = static_cast<rlim_t>(args.sessions) * 2 + 10000;
  rlimit raised{std::max(lim.rlim_cur, want), std::max(lim.rlim_max, want)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("sessions %d, open-file limit %llu, report every %d s\n", args.sessions,
              static_cast<unsigned long long>(lim.rlim_cur), args.report_period_s);

  // The VM's port and process tables hold every session of both nodes (one node takes all after
  // the other is killed): ejabberdctl's defaults (32,000 ports) do not. runuser starts the node
  // with a soft open-file limit of 1024; ejabberdctl sources this file, so it raises its own.
  const std::string limits = "ERL_MAX_PORTS=" + std::to_string(args.sessions * 2 + 10000) +
                             "\nERL_PROCESSES=" + std::to_string(std::max(250000, args.sessions * 6)) +
                             "\nulimit -n \"$(ulimit -Hn)\"\n";
  const int dist_port = free_port_both();
  const std::string cookie = "rcunitbench" + std::to_string(getpid());
  int port_a = support::free_port();
  support::EjabberdNode a(port_a, node_config(port_a), {"127.0.0.1", dist_port, cookie, limits});
  int port_b = support::free_port();
  support::EjabberdNode b(port_b, node_config(port_b), {"127.0.0.2", dist_port, cookie, limits});
  b.join_cluster(a);
  // The RSS of a node just started falls as its start-up garbage is collected: let it settle.
  for (int i = 0; i < 100 && !stop_requested; ++i) usleep(100000);
  const long rss0[2] = {rss_kb(a.pid()), rss_kb(b.pid())};
  std::string node_files = support::output_of("awk '/open files/ {printf \"%s\", $4}' /proc/" + std::to_string(a.pid()) + "/limits");
  std::printf("nodes: a pid %d port %d, b pid %d port %d; RSS before %ld / %ld kB; open-file limit of a: %s\n", a.pid(),
              port_a, b.pid(), port_b, rss0[0], rss0[1], node_files.c_str());

  Load load(args, port_a, port_b);
  load.start_subscriber();
  run_until(load, [&] { return load.subscribed(); }, 20);

  const double connect_s = run_until(load, [&] { return load.online() == args.sessions; }, 600);
  std::printf("connect: %d online of %d in %.2f s: %.0f sessions/s (socket failures %d)\n", load.online(), args.sessions,
              connect_s, connect_s > 0 ? args.sessions / connect_s : 0.0, load.failed());

  load.reporting(true);
  // The first period warms the subscription path across the cluster; the rest is timed.
  load.run_for(std::chrono::seconds(args.report_period_s));
  load.latencies().clear();
  load.run_for(std::chrono::seconds(args.report_seconds));
  load.reporting(false);
  auto& l = load.latencies();
  std::sort(l.begin(), l.end());
  const double expected = static_cast<double>(args.sessions) * args.report_seconds / args.report_period_s;
  if (!l.empty())
    std::printf("reports: %zu delivered of ~%.0f sent in %d s; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", l.size(), expected,
                args.report_seconds, l[l.size() / 2] / 1000.0, l[l.size() * 99 / 100] / 1000.0, l.back() / 1000.0);
  else
    std::printf("reports: none delivered\n");

  const long rss1[2] = {rss_kb(a.pid()), rss_kb(b.pid())};
  const int on[2] = {load.count_on(0), load.count_on(1)};
  for (int n = 0; n < 2; ++n)
    std::printf("node %c: %d sessions, RSS %ld -> %ld kB: %.1f kB per session\n", "ab"[n], on[n], rss0[n], rss1[n],
                on[n] ? static_cast<double>(rss1[n] - rss0[n]) / on[n] : 0.0);

  load.fail_over(1);
  b.kill();
  const double back_s =
      run_until(load, [&] { return load.online() == args.sessions && load.count_on(1) == 0; }, 600);
  std::printf("failover: node b SIGKILLed with %d sessions; all %d online on a again after %.2f s (a's RSS %ld kB)\n", on[1],
              load.online(), back_s, rss_kb(a.pid()));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench-sessions: %s\n", e.what());
  return 1;
}
