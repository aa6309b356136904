// make bench: the rcunit binary on the simulated board and a bare libmosquitto subscriber (the
// floor) fed the same drive commands by a private mosquitto, with a second bare subscriber in a
// process of its own for what being a separate process costs; then in-process figures of the
// command path. Prints one table of figures; asserts nothing.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "infrared.h"
#include "micro.h"
#include "rig.h"
#include "roundtrip.h"

extern char** environ;

namespace bench {
namespace {

constexpr char kDeviceId[] = "AB0101CDEFGHIJ";
constexpr char kTopic[] = "app2dev/AB0101CDEFGHIJ";
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr size_t kMaxMessages = size_t{1} << 21;  // sequence numbers the floor can note
constexpr int kProbeMs = 5;                         // spacing of the start-up probes
const double kLost = std::numeric_limits<double>::infinity();
// Offered rates of the throughput ladder, commands per second.
const int kLadder[] = {1000, 2000, 4000, 6000, 8000, 10000, 12000, 16000, 20000, 24000, 32000, 48000, 64000};

struct Options {
  std::string unit = "build/rcunit";
  int idle_s = 60;
  int commands = 1000;
  double interval_ms = 4;
  int burst = 20000;
  int round_trips = 500;
  int ir_frames = 5;
  bool micro = true;
  bool keep = false;
};

void usage(FILE* to) {
  fprintf(to,
          "usage: rcunit_bench [--unit PATH] [--idle-seconds N] [--commands N] [--interval-ms MS]\n"
          "                    [--burst N] [--round-trips N] [--no-micro] [--keep] [--benchmark_...]\n"
          "  --unit PATH         the rcunit binary (build/rcunit)\n"
          "  --idle-seconds N    how long the idle unit is watched (60)\n"
          "  --commands N        commands of the latency run (1000)\n"
          "  --interval-ms MS    their spacing (4)\n"
          "  --burst N           commands sent flat out (20000)\n"
          "  --round-trips N     command → reply round trips of each kind (500)\n"
          "  --no-micro          leave out the in-process micro-benchmarks\n"
          "  --keep              keep the temporary directory (broker, base directory, trace, log)\n"
          "  --benchmark_...     Google Benchmark's own options for the micro-benchmarks,\n"
          "                      e.g. --benchmark_filter=handle_command --benchmark_min_time=2\n");
}

bool positive_number(const char* text, double& value) {
  char* end = nullptr;
  value = strtod(text, &end);
  return end != text && *end == '\0' && value > 0 && std::isfinite(value);
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](double& out) {
      if (i + 1 >= argc || !positive_number(argv[i + 1], out)) {
        fprintf(stderr, "rcunit_bench: %s needs a number above 0\n", a.c_str());
        return false;
      }
      ++i;
      return true;
    };
    double v = 0;
    if (a == "--unit") {
      if (i + 1 >= argc) {
        fprintf(stderr, "rcunit_bench: --unit needs the path of the rcunit binary\n");
        return false;
      }
      o.unit = argv[++i];
    } else if (a == "--idle-seconds") {
      if (!number(v)) return false;
      o.idle_s = static_cast<int>(v);
    } else if (a == "--commands") {
      if (!number(v)) return false;
      o.commands = static_cast<int>(v);
    } else if (a == "--interval-ms") {
      if (!number(v)) return false;
      o.interval_ms = v;
    } else if (a == "--burst") {
      if (!number(v)) return false;
      o.burst = static_cast<int>(v);
    } else if (a == "--round-trips") {
      if (!number(v)) return false;
      o.round_trips = static_cast<int>(v);
    } else if (a == "--no-micro") {
      o.micro = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      fprintf(stderr, "rcunit_bench: unknown option %s\n", a.c_str());
      usage(stderr);
      return false;
    }
  }
  if (o.idle_s < 1 || o.commands < 2 || o.burst < 2) {
    fprintf(stderr, "rcunit_bench: --idle-seconds needs 1 or more, --commands and --burst 2 or more\n");
    return false;
  }
  return true;
}

struct Rig {
  explicit Rig(const Options& o) : opt(o) {}
  ~Rig() { stop_child(unit); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  std::string base() const { return dir.file("base"); }
  std::string trace_path() const { return dir.file("base/trace.vcd"); }

  Options opt;
  TempDir dir{"rcunit-bench"};
  std::vector<DriveCommand> cycle;
  int rest = 0;
  std::unique_ptr<Broker> broker;
  std::unique_ptr<Client> publisher, floor;
  std::unique_ptr<TraceTail> trace;
  pid_t unit = -1;
  int64_t started_ns = 0;
  bool start_settings = false;  // the binary took mqtt_start_delay_s and command_quiet_s
  int64_t next_seq = 0;
};

std::string unit_conf(const Rig& r, bool start_settings) {
  std::string c = "# written by rcunit_bench\n"
                  "broker_host = 127.0.0.1\n"
                  "broker_port = " + std::to_string(r.broker->port()) + "\n"
                  // Nothing listens on port 1: the request fails at once and the defaults hold.
                  "config_url = http://127.0.0.1:1\n"
                  "http_connect_timeout_s = 2\n"
                  "http_timeout_s = 5\n"
                  "startup_pause_s = 0\n"
                  "reboot_command = true\n"
                  "browser = /bin/true\n"
                  "desktop_user = " + desktop_user() + "\n"
                  "thermal_file = " + r.base() + "/thermal\n"
                  "sim_trace = " + r.trace_path() + "\n";
  if (start_settings) c += "mqtt_start_delay_s = 0\ncommand_quiet_s = 0\n";
  return c;
}

// Starts the unit with the settings that take the waits out of its first seconds, or without
// them when this binary refuses them (exit status 7 naming one), and waits until its board is set
// up. The start time is that of the run that stays.
void start_unit(Rig& r) {
  if (access(r.opt.unit.c_str(), X_OK) != 0)
    throw std::runtime_error(r.opt.unit + " is not an executable program: build it first (make build)");
  mkdir(r.base().c_str(), 0755);
  mkdir(r.dir.file("bin").c_str(), 0755);
  write_file(r.base() + "/Deviceld.txt", std::string(kDeviceId) + "\n");
  write_file(r.base() + "/version.conf", "bench\n");
  write_file(r.base() + "/thermal", "45200\n");
  // The unit ends the machine's browsers at start: this one ends nothing.
  write_file(r.dir.file("bin/pkill"), "#!/bin/sh\nexit 0\n", 0755);
  const char* path = getenv("PATH");
  std::map<std::string, std::string> env = {{"PATH", r.dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                                            {"RCUNIT_BASE_DIR", r.base()}};
  for (bool with : {true, false}) {
    write_file(r.base() + "/rcunit.conf", unit_conf(r, with), 0600);
    unlink(r.trace_path().c_str());
    r.trace = std::make_unique<TraceTail>(r.trace_path(), "pwm21");
    r.started_ns = monotonic_ns();
    r.unit = spawn({r.opt.unit}, env, r.dir.file("unit.out"), r.dir.file("unit.err"));
    int status = 0;
    while (!r.trace->ready()) {
      if (child_ended(r.unit, status)) {
        r.unit = -1;
        break;
      }
      if (monotonic_ns() - r.started_ns > 30 * kSecond)
        throw std::runtime_error("the unit did not set up its board within 30 s: " + read_file(r.dir.file("unit.err")));
      sleep_ms(1);
    }
    if (r.unit > 0) {
      if (!r.trace->error().empty()) throw std::runtime_error(r.trace->error());
      r.start_settings = with;
      return;
    }
    std::string err = read_file(r.dir.file("unit.err"));
    bool refused_ours = WIFEXITED(status) && WEXITSTATUS(status) == 7 &&
                        (err.find("mqtt_start_delay_s") != std::string::npos ||
                         err.find("command_quiet_s") != std::string::npos);
    if (!with || !refused_ours)
      throw std::runtime_error(r.opt.unit + " ended at start (" + describe_status(status) + "): " + err);
  }
}

void check_unit_runs(Rig& r) {
  int status = 0;
  if (child_ended(r.unit, status)) {
    r.unit = -1;
    throw std::runtime_error("the unit ended (" + describe_status(status) + "): " + read_file(r.dir.file("unit.err")));
  }
}

// Probes from the unit's start, one every few milliseconds, until one moves the throttle: when.
int64_t first_obeyed(Rig& r) {
  std::set<long> duties;
  for (const DriveCommand& c : r.cycle) duties.insert(c.duty);
  size_t seen = 0;
  for (size_t i = 0;; ++i) {
    r.publisher->publish(kTopic, r.cycle[i % r.cycle.size()].payload, r.next_seq++);
    sleep_ms(kProbeMs);
    std::vector<Change> changes = r.trace->since(seen);
    seen += changes.size();
    for (const Change& c : changes) {
      if (duties.count(c.value)) return c.t_ns;
    }
    if (monotonic_ns() - r.started_ns > 60 * kSecond) throw std::runtime_error("no command obeyed within 60 s of the start");
    if (i % 100 == 0) check_unit_runs(r);
  }
}

// Half a second after the last command the watchdog returns the throttle to rest.
void wait_rest(Rig& r) {
  for (int64_t deadline = monotonic_ns() + 5 * kSecond; r.trace->last_value() != r.rest;) {
    if (monotonic_ns() > deadline) throw std::runtime_error("the throttle did not return to rest within 5 s");
    sleep_ms(10);
  }
}

// Pairs each change of the throttle with the command that wrote it. Commands are obeyed in
// order, and within one cycle every duty names one command: a change to the duty of a later
// command than the next expected one means the commands between were not obeyed. Other values
// (rest, written by the watchdog) name none. After a cycle or more of commands in a row went
// unobeyed a change can be put on a command one cycle early (counts and rates still hold; at the
// latency run's spacing it takes a gap of over 100 ms), and a command obeyed after exactly one
// cycle less one writes the duty already on the pin, so it counts as not obeyed.
struct Matcher {
  Matcher(const std::vector<DriveCommand>& c, size_t count) : cycle(c), pin_ns(count, 0) {}
  void feed(const Change& change) {
    size_t end = std::min(next + cycle.size(), pin_ns.size());
    for (size_t j = next; j < end; ++j) {
      if (cycle[j % cycle.size()].duty == change.value) {
        pin_ns[j] = change.t_ns;
        next = j + 1;
        return;
      }
    }
  }
  bool done() const { return next == pin_ns.size(); }
  const std::vector<DriveCommand>& cycle;
  std::vector<int64_t> pin_ns;
  size_t next = 0;
};

// Per command: when it was sent, reached the floor, moved the pin (0: never).
struct Phase {
  std::vector<int64_t> sent_ns, floor_ns, pin_ns;
  size_t count() const { return sent_ns.size(); }
};

size_t nonzero(const std::vector<int64_t>& v) {
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](int64_t t) { return t != 0; }));
}

// Events per second over their span.
double rate_of(const std::vector<int64_t>& times) {
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
  size_t n = 0;
  for (int64_t t : times) {
    if (!t) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
    ++n;
  }
  return n >= 2 && hi > lo ? static_cast<double>(n - 1) * 1e9 / static_cast<double>(hi - lo) : 0;
}

// Sends `count` commands of the cycle, `interval_ns` apart (0: flat out), and follows them until
// the last is obeyed and the floor has them all, or nothing has arrived for a second.
Phase send(Rig& r, size_t count, int64_t interval_ns) {
  Phase p;
  p.sent_ns.resize(count);
  Matcher m(r.cycle, count);
  size_t fed = r.trace->count();
  int64_t seq0 = r.next_seq;
  r.next_seq += static_cast<int64_t>(count);
  if (static_cast<size_t>(r.next_seq) >= kMaxMessages) throw std::runtime_error("more commands than the floor can note");
  int64_t floor0 = r.floor->arrivals();
  int64_t start = monotonic_ns() + kMs;
  for (size_t i = 0; i < count; ++i) {
    if (interval_ns > 0) {
      int64_t at = start + static_cast<int64_t>(i) * interval_ns;
      if (monotonic_ns() < at) sleep_until_ns(at);
    }
    p.sent_ns[i] = r.publisher->publish(kTopic, r.cycle[i % r.cycle.size()].payload, seq0 + static_cast<int64_t>(i));
  }
  int64_t progress = monotonic_ns();
  int64_t arrivals = r.floor->arrivals();
  for (;;) {
    std::vector<Change> changes = r.trace->since(fed);
    fed += changes.size();
    for (const Change& c : changes) m.feed(c);
    int64_t now = monotonic_ns();
    int64_t a = r.floor->arrivals();
    if (!changes.empty() || a != arrivals) progress = now;
    arrivals = a;
    bool floor_done = a - floor0 >= static_cast<int64_t>(count);
    if ((m.done() && floor_done) || now - progress > kSecond) break;
    sleep_ms(5);
  }
  p.pin_ns = m.pin_ns;
  p.floor_ns.resize(count);
  for (size_t i = 0; i < count; ++i) p.floor_ns[i] = r.floor->arrived(seq0 + static_cast<int64_t>(i));
  check_unit_runs(r);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::nan("") : v[v.size() / 2];
}

// Whether the unit kept pace with what the broker delivered: every command obeyed in order, and
// its lag behind the floor no longer over the last tenth of the commands than over the first
// (medians, so that one stall does not count; 5 ms allowed).
bool kept_pace(const Phase& p) {
  if (nonzero(p.pin_ns) != p.count()) return false;
  std::vector<double> lag;
  for (size_t i = 0; i < p.count(); ++i) {
    if (p.floor_ns[i]) lag.push_back(static_cast<double>(p.pin_ns[i] - p.floor_ns[i]));
  }
  size_t tenth = lag.size() / 10;
  if (tenth == 0) return false;
  std::vector<double> first(lag.begin(), lag.begin() + static_cast<long>(tenth));
  std::vector<double> last(lag.end() - static_cast<long>(tenth), lag.end());
  return median(last) - median(first) <= 5.0 * kMs;
}

std::string us(double ns, bool sign = false) {
  if (std::isinf(ns)) return "lost";
  if (std::isnan(ns)) return "-";
  char b[32];
  snprintf(b, sizeof b, sign ? "%+.0f" : "%.0f", ns / 1000.0);
  return b;
}

std::string spread(const std::vector<double>& v, bool sign = false) {
  return us(percentile(v, 50), sign) + " / " + us(percentile(v, 90), sign) + " / " + us(percentile(v, 99), sign) +
         " / " + us(percentile(v, 100), sign) + " µs";
}

std::string grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(std::llround(value)));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return digits;
}

std::string fixed(double value, int decimals) {
  char b[48];
  snprintf(b, sizeof b, "%.*f", decimals, value);
  return b;
}

using Row = std::array<std::string, 3>;

void print_table(const std::vector<Row>& rows) {
  // Column widths in characters, not bytes (µ, →, − are two or three bytes each).
  auto width = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  size_t w[3] = {0, 0, 0};
  for (const Row& r : rows)
    for (int i = 0; i < 3; ++i) w[i] = std::max(w[i], width(r[i]));
  auto line = [&](const Row& r) {
    std::string out = "|";
    for (int i = 0; i < 3; ++i) out += " " + r[i] + std::string(w[i] - width(r[i]), ' ') + " |";
    printf("%s\n", out.c_str());
  };
  line(rows[0]);
  printf("|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str(),
         std::string(w[2] + 2, '-').c_str());
  for (size_t i = 1; i < rows.size(); ++i) line(rows[i]);
}

struct Step {
  int offered;
  Phase phase;
  bool kept;
};

// The bench run again as a bare subscriber in a process of its own (`--subscriber PORT TOPIC
// FILE`): once subscribed it creates FILE.ready; on SIGTERM it writes "seq arrival_ns" per message
// received to FILE and ends.
int run_subscriber(int port, const std::string& topic, const std::string& file) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  Client c(port);
  c.subscribe_floor(topic, kMaxMessages);
  write_file(file + ".ready", "");
  int sig = 0;
  sigwait(&term, &sig);
  std::string out;
  for (size_t seq = 0; seq < kMaxMessages; ++seq) {
    if (int64_t t = c.arrived(static_cast<int64_t>(seq))) out += std::to_string(seq) + " " + std::to_string(t) + "\n";
  }
  write_file(file + ".part", out);
  return rename((file + ".part").c_str(), file.c_str()) == 0 ? 0 : 1;
}

// Starts a bare subscriber process (its files named `name` in the bench's directory) and waits
// until it holds its subscription: started before the unit it gets each command before the unit's
// copy, after the unit after it.
pid_t start_bare_subscriber(Rig& r, const std::string& self, const std::string& name) {
  std::string file = r.dir.file(name);
  pid_t pid = spawn({self, "--subscriber", std::to_string(r.broker->port()), kTopic, file}, {},
                    r.dir.file(name + ".out"), r.dir.file(name + ".err"));
  for (int64_t deadline = monotonic_ns() + 30 * kSecond; access((file + ".ready").c_str(), F_OK) != 0;) {
    int status = 0;
    if (child_ended(pid, status) || monotonic_ns() > deadline)
      throw std::runtime_error("the bare subscriber " + name + " did not subscribe: " + read_file(r.dir.file(name + ".err")));
    sleep_ms(5);
  }
  return pid;
}

// Ends the bare subscriber process and reads its arrival times, by sequence number.
std::map<int64_t, int64_t> stop_bare_subscriber(Rig& r, pid_t pid, const std::string& name) {
  int status = stop_child(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || access(r.dir.file(name).c_str(), R_OK) != 0)
    throw std::runtime_error("the bare subscriber " + name + " ended without its arrivals (" + describe_status(status) +
                             "): " + read_file(r.dir.file(name + ".err")));
  std::map<int64_t, int64_t> arrivals;
  std::istringstream in(read_file(r.dir.file(name)));
  long long seq = 0, t = 0;
  while (in >> seq >> t) arrivals[seq] = t;
  return arrivals;
}

// Per command of the latency run, `a`'s arrival less `b`'s (lost: infinitely late; commands
// that `b` never had are left out).
std::vector<double> paired_arrivals(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<double> d;
  for (size_t i = 0; i < a.size(); ++i) {
    if (b[i]) d.push_back(a[i] ? static_cast<double>(a[i] - b[i]) : kLost);
  }
  return d;
}

std::vector<int64_t> arrivals_of(const std::map<int64_t, int64_t>& by_seq, int64_t seq0, size_t count) {
  std::vector<int64_t> v(count, 0);
  for (size_t i = 0; i < count; ++i) {
    auto it = by_seq.find(seq0 + static_cast<int64_t>(i));
    if (it != by_seq.end()) v[i] = it->second;
  }
  return v;
}

int run(int argc, char** argv) {
  if (argc == 5 && !strcmp(argv[1], "--subscriber")) return run_subscriber(atoi(argv[2]), argv[3], argv[4]);
  if (argc == 6 && !strcmp(argv[1], "--responder"))
    return run_responder(atoi(argv[2]), argv[3], argv[4], !strcmp(argv[5], "nodelay"));
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  Options opt;
  if (!parse_options(argc, argv, opt)) return 2;
  end_cleanly_on_stop_signals();
  // The unit's settings are the bench's own: none of ours leaks into it.
  clear_rcunit_environment();

  Rig r(opt);
  if (opt.keep) r.dir.keep();
  r.cycle = drive_cycle(r.rest);
  r.broker = Broker::measured();
  r.publisher = std::make_unique<Client>(r.broker->port());
  r.floor = std::make_unique<Client>(r.broker->port());
  r.floor->subscribe_floor(kTopic, kMaxMessages);
  fprintf(stderr, "rcunit_bench: mosquitto on 127.0.0.1:%d, %zu distinct drive commands; starting %s\n",
          r.broker->port(), r.cycle.size(), opt.unit.c_str());

  // The bare subscriber processes, one on each side of the unit in the broker's fan-out (it hands
  // a message to its subscribers in the order they subscribed).
  pid_t bare_first = start_bare_subscriber(r, argv[0], "bare-first");
  start_unit(r);
  double startup_s = static_cast<double>(first_obeyed(r) - r.started_ns) / 1e9;
  wait_rest(r);

  pid_t bare_after = start_bare_subscriber(r, argv[0], "bare-after");
  fprintf(stderr, "rcunit_bench: latency, %d commands %.3g ms apart\n", opt.commands, opt.interval_ms);
  std::string log_dir = r.base() + "/log";
  int64_t seq_a = r.next_seq;
  ProcSample load_a = proc_sample(r.unit), bare_a = proc_sample(bare_after);
  long long log_a = directory_bytes(log_dir);
  Phase latency = send(r, static_cast<size_t>(opt.commands), static_cast<int64_t>(opt.interval_ms * 1e6));
  wait_rest(r);
  ProcSample load_b = proc_sample(r.unit), bare_b = proc_sample(bare_after);
  long long log_b = directory_bytes(log_dir);
  std::vector<int64_t> first_ns = arrivals_of(stop_bare_subscriber(r, bare_first, "bare-first"), seq_a, latency.count());
  std::vector<int64_t> after_ns = arrivals_of(stop_bare_subscriber(r, bare_after, "bare-after"), seq_a, latency.count());

  fprintf(stderr, "rcunit_bench: round trips, command → reply\n");
  RoundTrips trips = measure_round_trips(r.broker->port(), argv[0], r.dir, r.cycle, opt.round_trips, kTopic,
                                         std::string("reply/") + kDeviceId + "/bench");
  wait_rest(r);

  fprintf(stderr, "rcunit_bench: throughput ladder\n");
  std::vector<Step> ladder;
  bool broker_limit = false;
  for (int rate : kLadder) {
    size_t count = static_cast<size_t>(std::max(1000, rate));  // a second each
    Step s{rate, send(r, count, 1000000000 / rate), false};
    wait_rest(r);
    s.kept = kept_pace(s.phase);
    double floor_rate = rate_of(s.phase.floor_ns);
    fprintf(stderr, "rcunit_bench:   %6d/s offered: floor %.0f/s, unit %.0f/s, %zu of %zu obeyed\n", rate, floor_rate,
            rate_of(s.phase.pin_ns), nonzero(s.phase.pin_ns), count);
    bool most_lost = nonzero(s.phase.pin_ns) * 2 < count;
    ladder.push_back(std::move(s));
    // Past what the broker delivers the ladder measures the broker, not the unit; once the unit
    // obeys fewer than half, higher rates tell nothing more.
    if (floor_rate < 0.9 * rate) {
      broker_limit = true;
      break;
    }
    if (most_lost) break;
  }
  fprintf(stderr, "rcunit_bench: %d commands flat out\n", opt.burst);
  ProcSample burst_a = proc_sample(r.unit);
  Phase burst = send(r, static_cast<size_t>(opt.burst), 0);
  wait_rest(r);
  ProcSample burst_b = proc_sample(r.unit);
  Memory memory = proc_memory(r.unit);

  // A command far above command_max_bytes: the unit's maximum packet size keeps it at the broker,
  // so its peak memory should not grow by it. The floor's copy says the broker has handled it.
  fprintf(stderr, "rcunit_bench: a 64 MiB command\n");
  long peak_before_kb = peak_memory_kb(r.unit);
  int64_t huge_seq = r.next_seq++;
  r.publisher->publish(kTopic, std::string(size_t{64} << 20, 'x'), huge_seq);
  for (int i = 0; i < 300 && !r.floor->arrived(huge_seq); ++i) sleep_ms(100);
  sleep_ms(1000);
  long peak_after_kb = peak_memory_kb(r.unit);

  fprintf(stderr, "rcunit_bench: idle for %d s\n", opt.idle_s);
  sleep_ms(1000);
  ProcSample idle_a = proc_sample(r.unit);
  long long idle_log_a = directory_bytes(log_dir);
  sleep_ms(opt.idle_s * 1000);
  ProcSample idle_b = proc_sample(r.unit);
  long long idle_log_b = directory_bytes(log_dir);
  int stop_status = stop_child(r.unit);
  r.unit = -1;

  fprintf(stderr, "rcunit_bench: the infrared transmitter with every core busy\n");
  InfraredTiming ir = measure_infrared(opt.ir_frames);

  std::vector<MicroResult> micro;
  if (opt.micro) {
    fprintf(stderr, "rcunit_bench: micro-benchmarks\n");
    micro = run_micro(r.cycle);
  }

  // Latency: per command, none left out.
  std::vector<double> unit_lat, floor_lat;
  size_t unpaired = 0;
  for (size_t i = 0; i < latency.count(); ++i) {
    double sent = static_cast<double>(latency.sent_ns[i]);
    unit_lat.push_back(latency.pin_ns[i] ? static_cast<double>(latency.pin_ns[i]) - sent : kLost);
    floor_lat.push_back(latency.floor_ns[i] ? static_cast<double>(latency.floor_ns[i]) - sent : kLost);
    if (!latency.floor_ns[i]) ++unpaired;
  }
  std::vector<double> paired = paired_arrivals(latency.pin_ns, latency.floor_ns);
  std::vector<double> paired_first = paired_arrivals(latency.pin_ns, first_ns);
  std::vector<double> paired_after = paired_arrivals(latency.pin_ns, after_ns);
  std::vector<double> first_floor = paired_arrivals(first_ns, latency.floor_ns);
  std::vector<double> after_floor = paired_arrivals(after_ns, latency.floor_ns);
  double idle_s = static_cast<double>(idle_b.at_ns - idle_a.at_ns) / 1e9;
  double idle_cpu_rate = static_cast<double>(cpu_ns_between(idle_a, idle_b)) / (idle_s * 1e9);
  double idle_log_rate = static_cast<double>(idle_log_b - idle_log_a) / idle_s;
  double load_s = static_cast<double>(load_b.at_ns - load_a.at_ns) / 1e9;
  double cpu_per_cmd = (static_cast<double>(cpu_ns_between(load_a, load_b)) - idle_cpu_rate * load_s * 1e9) /
                       static_cast<double>(latency.count());
  double bare_per_msg = static_cast<double>(cpu_ns_between(bare_a, bare_b)) / static_cast<double>(latency.count());
  double burst_span_s = static_cast<double>(burst_b.at_ns - burst_a.at_ns) / 1e9;
  double cpu_per_burst_cmd =
      (static_cast<double>(cpu_ns_between(burst_a, burst_b)) - idle_cpu_rate * burst_span_s * 1e9) /
      static_cast<double>(burst.count());
  double log_per_cmd =
      (static_cast<double>(log_b - log_a) - idle_log_rate * load_s) / static_cast<double>(latency.count());

  // The highest rate kept before the first that was not.
  const Step* best = nullptr;
  const Step* fell = nullptr;
  for (const Step& s : ladder) {
    if (!s.kept) {
      fell = &s;
      break;
    }
    best = &s;
  }
  std::string sustained = best ? grouped(best->offered) : "under " + grouped(kLadder[0]);
  if (fell && nonzero(fell->phase.pin_ns) < fell->phase.count())
    sustained += " (at " + grouped(fell->offered) + "/s " + grouped(static_cast<double>(nonzero(fell->phase.pin_ns))) +
                 " of " + grouped(static_cast<double>(fell->phase.count())) + " obeyed)";
  else if (fell)
    sustained += " (falls behind at " + grouped(fell->offered) + "/s)";
  else if (broker_limit) sustained += " (up to the broker's limit)";
  std::string shares;
  double floor_share = 100;
  for (const Step& s : ladder) {
    double n = static_cast<double>(s.phase.count());
    shares += (shares.empty() ? "" : ", ") + std::to_string(s.offered / 1000) + "k " +
              fixed(100.0 * static_cast<double>(nonzero(s.phase.pin_ns)) / n, 1);
    floor_share = std::min(floor_share, 100.0 * static_cast<double>(nonzero(s.phase.floor_ns)) / n);
  }
  shares += " %";
  double burst_floor = rate_of(burst.floor_ns), burst_unit = rate_of(burst.pin_ns);
  size_t burst_obeyed = nonzero(burst.pin_ns);

  time_t now = time(nullptr);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
  printf("\nrcunit bench, %s: %s, car 0101 on the simulated board (trace on); %s on loopback; %u CPUs%s%s\n", date,
         opt.unit.c_str(), support::mosquitto_version().c_str(), std::thread::hardware_concurrency(),
         cpu_model().empty() ? "" : ", ", cpu_model().c_str());
  printf("start-up: %s\n\n", r.start_settings
                                 ? "mqtt_start_delay_s = 0, command_quiet_s = 0"
                                 : "this binary has no mqtt_start_delay_s or command_quiet_s: it waits 5 s before "
                                   "connecting and ignores commands for 4 s after its start");

  std::vector<Row> rows;
  rows.push_back({"figure", "unit", "floor or reference"});
  rows.push_back({"command → pin, p50 / p90 / p99 / max (" + grouped(opt.commands) + " at " +
                      fixed(opt.interval_ms, opt.interval_ms == std::floor(opt.interval_ms) ? 0 : 2) + " ms)",
                  spread(unit_lat), "floor " + spread(floor_lat)});
  rows.push_back({"paired (unit − a bare subscriber process subscribed before it)", spread(paired_first, true),
                  "the bare process's copy leaves the broker first"});
  rows.push_back({"paired (unit − a bare subscriber process subscribed after it)", spread(paired_after, true),
                  "the unit's copy leaves the broker first"});
  rows.push_back({"paired per message (unit − in-process floor)", spread(paired, true),
                  unpaired ? grouped(static_cast<double>(unpaired)) + " not received by the floor" : "—"});
  rows.push_back({"bare subscriber processes, paired (it − floor): before / after the unit",
                  spread(first_floor, true) + " ; " + spread(after_floor, true),
                  "what being another process, at its place in the fan-out, adds"});
  for (const RoundTripRow& t : trips.rows) rows.push_back({t.name, t.figure, t.reference});
  rows.push_back({"commands obeyed in order / received", grouped(static_cast<double>(nonzero(latency.pin_ns))) +
                                                              " of " + grouped(static_cast<double>(latency.count())),
                  grouped(static_cast<double>(nonzero(latency.floor_ns))) + " of " +
                      grouped(static_cast<double>(latency.count()))});
  rows.push_back({"most commands per second obeyed in order, sustained", sustained,
                  "the broker delivers " + grouped(burst_floor) + "/s (flat out)"});
  rows.push_back({"obeyed in order, per offered rate (1 s each)", shares,
                  floor_share == 100 ? "the floor received every one"
                                     : "the floor: at least " + fixed(floor_share, 1) + " % at each"});
  rows.push_back({grouped(opt.burst) + " commands flat out",
                  grouped(static_cast<double>(burst_obeyed)) + " obeyed in order, at " + grouped(burst_unit) + "/s",
                  "floor: " + grouped(static_cast<double>(nonzero(burst.floor_ns))) + " at " + grouped(burst_floor) +
                      "/s"});
  rows.push_back({"CPU per drive command: latency run / flat out",
                  fixed(cpu_per_cmd / 1000.0, 1) + " µs / " + fixed(cpu_per_burst_cmd / 1000.0, 1) + " µs",
                  std::string("idle CPU subtracted") + (load_a.precise ? "" : " (clock-tick resolution)") +
                      "; a bare subscriber process: " + fixed(bare_per_msg / 1000.0, 1) + " µs per message"});
  rows.push_back({"log written per drive command", grouped(log_per_cmd) + " B", "default zlog.conf"});
  rows.push_back({"idle over " + grouped(idle_s) + " s: CPU, wake-ups",
                  fixed(idle_cpu_rate * 100.0, 3) + " % of a core, " +
                      fixed(static_cast<double>(switches_between(idle_a, idle_b)) / idle_s, 1) + "/s",
                  "wake-ups: context switches of all threads"});
  rows.push_back({"memory after the load: RSS / PSS (of it anonymous)",
                  fixed(memory.rss_kb / 1024.0, 1) + " MB / " + fixed(memory.pss_kb / 1024.0, 1) + " MB (" +
                      fixed(memory.pss_anon_kb / 1024.0, 1) + " MB)",
                  "/proc/<pid>/smaps_rollup; the file pages' share depends on who else maps them"});
  rows.push_back({"peak memory (VmHWM) before / after a 64 MiB command",
                  fixed(peak_before_kb / 1024.0, 1) + " MB / " + fixed(peak_after_kb / 1024.0, 1) + " MB",
                  "command_max_bytes 64 KiB (the default): the broker withholds it"});
  rows.push_back({"start-up to first command obeyed", fixed(startup_s, 2) + " s",
                  "probes every " + std::to_string(kProbeMs) + " ms from the start"});
  rows.push_back({"infrared marks / spaces, worst error (" + std::to_string(ir.frames) + " frames, " +
                      std::to_string(ir.spinners) + " spinning processes)",
                  "±" + fixed(ir.mark_us, 0) + " / ±" + fixed(ir.space_us, 0) + " µs" +
                      (ir.real_time ? ", real-time priority" : ", no real-time priority"),
                  "one relative sleep each (as before): ±" + fixed(ir.relative_mark_us, 0) + " / ±" +
                      fixed(ir.relative_space_us, 0) + " µs"});
  for (const MicroResult& m : micro) {
    std::string runs = grouped(static_cast<double>(m.iterations)) + " runs";
    if (!m.error.empty()) {
      rows.push_back({"in process: " + m.name, "failed: " + m.error, ""});
    } else if (m.paced) {
      // The process's CPU over a paced run is mostly the pauses' own wake-ups: the call's wall
      // time is the figure.
      rows.push_back({"in process: " + m.name, fixed(m.real_ns / 1000.0, 2) + " µs wall, the call alone", runs});
    } else {
      rows.push_back({"in process: " + m.name, fixed(m.cpu_ns / 1000.0, 2) + " µs CPU",
                      fixed(m.real_ns / 1000.0, 2) + " µs wall, " + runs});
    }
  }
  print_table(rows);
  if (!(WIFSIGNALED(stop_status) && WTERMSIG(stop_status) == SIGTERM) && !WIFEXITED(stop_status))
    printf("\nnote: the unit did not end on SIGTERM (%s)\n", describe_status(stop_status).c_str());
  if (opt.keep) printf("\nkept: %s\n", r.dir.path().c_str());
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  try {
    return bench::run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "rcunit_bench: %s\n", e.what());
    return 1;
  }
}
