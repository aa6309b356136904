// make bench-fleet: many rcunit processes on the simulated board, one private mosquitto, each
// unit sent a drive command every 100 ms by a few publishers. Prints the fleet's figures; exits
// 3 when a command was lost or the watchdog returned a unit to rest while its commands flowed.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "rig.h"

extern char** environ;

namespace bench {
namespace {

// Times in this program are int64_t nanoseconds; these two convert the options' milliseconds and
// seconds.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

// The defaults are repeated by hand in the text of usage(), and the ranges are in parse_options():
// change them together.
struct Options {
  std::string unit = "build/rcunit";
  int units = 250;
  int seconds = 60;
  int interval_ms = 100;
  int publishers = 4;
  int connect_timeout_s = 180;
  bool keep = false;
};

void usage(FILE* to) {
  fprintf(to,
          "usage: rcunit_bench_fleet [--unit PATH] [--units N] [--seconds S] [--interval-ms MS]\n"
          "                          [--publishers N] [--connect-timeout S] [--keep]\n"
          "  --unit PATH          the rcunit binary (build/rcunit)\n"
          "  --units N            simulated units, each its own process (250)\n"
          "  --seconds S          how long commands are sent (60)\n"
          "  --interval-ms MS     spacing of the commands to one unit (100; under the watchdog's 500)\n"
          "  --publishers N       MQTT clients sending the commands (4)\n"
          "  --connect-timeout S  how long the units may take to come online (180)\n"
          "  --keep               keep the temporary directory (broker, base directories, traces, logs)\n");
}

// False means the reason is already on stderr, and run() then returns 2. A repeated option
// overwrites the earlier value. --help exits from in here, before run() has created a directory, a
// broker or a unit.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Reads the argument after the option and steps i past it only on success; on failure `out`
    // keeps its value.
    auto number = [&](int& out, int lo, int hi) {
      char* end = nullptr;
      // "10x" fails because `end` stops at the x, an empty argument because `end` does not move. A
      // number too big for long comes back as LONG_MAX, which the range check refuses.
      long v = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v < lo || v > hi) {
        fprintf(stderr, "rcunit_bench_fleet: %s needs a whole number from %d to %d\n", a.c_str(), lo, hi);
        return false;
      }
      out = static_cast<int>(v);
      ++i;
      return true;
    };
    if (a == "--unit") {
      if (i + 1 >= argc) {
        fprintf(stderr, "rcunit_bench_fleet: --unit needs the path of the rcunit binary\n");
        return false;
      }
      o.unit = argv[++i];
    } else if (a == "--units") {
      if (!number(o.units, 1, 5000)) return false;
    } else if (a == "--seconds") {
      if (!number(o.seconds, 1, 3600)) return false;
    } else if (a == "--interval-ms") {
      // At 500 ms or more the watchdog could act between two punctual commands, and the run would
      // count those rests as failures.
      if (!number(o.interval_ms, 1, 499)) return false;
    } else if (a == "--publishers") {
      if (!number(o.publishers, 1, 64)) return false;
    } else if (a == "--connect-timeout") {
      if (!number(o.connect_timeout_s, 1, 3600)) return false;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      exit(0);
    } else {
      fprintf(stderr, "rcunit_bench_fleet: unknown option %s\n", a.c_str());
      usage(stderr);
      return false;
    }
  }
  return true;
}

// AB0101 (car 0101) and eight characters of its own.
std::string unit_id(int index) {
  char b[24];
  // Index 7 gives AB0101FL000007. The modulo holds the number to six digits; with at most 5000
  // units no id repeats.
  snprintf(b, sizeof b, "AB0101FL%06d", index % 1000000);
  return b;
}

// Every unit's and the broker's children may hold a socket each to the others: as many files as
// the hard limit allows.
void raise_open_files() {
  rlimit r{};
  // Children inherit this limit, so run() calls this before it starts the broker and the units. A
  // failure is reported and the run goes on with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) perror("rcunit_bench_fleet: setrlimit(RLIMIT_NOFILE)");
}

// What one unit's process, the MQTT hooks, the senders and the final evaluation share. The atomics
// make it immovable, so the fleet holds units by pointer, and the references the hooks keep stay
// good.
struct Unit {
  std::string id, dir;
  pid_t pid = -1;
  std::atomic<int64_t> online_ns{0};
  // Needs no atomics: one sender thread serves a given unit, and the main thread reads the times
  // after joining the senders.
  std::vector<int64_t> sent_ns;                       // per command
  std::unique_ptr<std::atomic<int64_t>[]> floor_ns;  // per command: when the floor had it (0: never)
  std::string base() const { return dir + "/base"; }
  std::string trace() const { return dir + "/base/trace.vcd"; }
};

// Watches the retained availability topic of every unit for "online".
class StatusWatch {
 public:
  // The index is complete before the hook is set, and the hook before the subscription, because
  // retained messages can arrive as soon as the topic is subscribed. Nothing changes the index
  // afterwards, so the hook reads it without a lock.
  StatusWatch(int port, std::vector<std::unique_ptr<Unit>>& units) : mqtt_(port) {
    if (!mqtt_.connected()) throw std::runtime_error("status watch: no connection to the broker");
    for (size_t i = 0; i < units.size(); ++i) index_[units[i]->id] = i;
    mqtt_.keep_messages(false);
    mqtt_.set_hook([this, &units](const support::Message& m) {
      // "status/AB0101FL000007" gives "AB0101FL000007". Without a slash, npos + 1 wraps to 0 and
      // the whole topic is looked up.
      auto it = index_.find(m.topic.substr(m.topic.find('/') + 1));
      if (it == index_.end() || m.payload.find("\"status\":\"online\"") == std::string::npos) return;
      int64_t none = 0;
      // Succeeds just for the unit's first "online", so a repeated message neither counts the unit
      // twice nor moves its start-up time.
      if (units[it->second]->online_ns.compare_exchange_strong(none, m.arrived_ns)) ++online_;
    });
    mqtt_.subscribe("status/+", 1);
  }
  int online() const { return online_.load(); }

 private:
  std::map<std::string, size_t> index_;
  std::atomic<int> online_{0};
  support::MqttClient mqtt_;  // last: its thread ends first
};

// A bare subscriber to every unit's command topic: when the broker delivered each command, to
// tell a delay on the broker's side from one in the unit.
class Floor {
 public:
  // Every unit's floor_ns must already hold `count` entries, and must not be replaced while this
  // object lives: the hook writes straight into it.
  Floor(int port, std::vector<std::unique_ptr<Unit>>& units, size_t count) : mqtt_(port) {
    if (!mqtt_.connected()) throw std::runtime_error("floor: no connection to the broker");
    for (size_t i = 0; i < units.size(); ++i) index_["app2dev/" + units[i]->id] = i;
    mqtt_.keep_messages(false);
    mqtt_.set_hook([this, &units, count](const support::Message& m) {
      auto it = index_.find(m.topic);
      // The sequence number is the command's index k in the run, the one the sender passed to
      // publish(). Anything outside 0 to count - 1 is ignored rather than written past the array.
      int64_t k = seq_of(m);
      if (it != index_.end() && k >= 0 && static_cast<size_t>(k) < count)
        units[it->second]->floor_ns[static_cast<size_t>(k)].store(m.arrived_ns);
    });
    mqtt_.subscribe("app2dev/+", 0);
  }

 private:
  std::map<std::string, size_t> index_;
  support::MqttClient mqtt_;  // last: its thread ends first
};

struct Spread {
  double mean = 0, max = 0;
};
// An empty list gives 0 for both. The maximum starts at 0, so the values must not be negative: {2,
// 4} gives mean 3 and max 4.
Spread spread(const std::vector<double>& v) {
  Spread s;
  for (double x : v) {
    s.mean += x;
    s.max = std::max(s.max, x);
  }
  if (!v.empty()) s.mean /= static_cast<double>(v.size());
  return s;
}

// Any end counts as a failure here, exit status 0 included, since units are meant to run until
// stop_units().
void check_running(std::vector<std::unique_ptr<Unit>>& units) {
  for (auto& u : units) {
    int status = 0;
    if (u->pid > 0 && child_ended(u->pid, status)) {
      // Cleared before the throw, so that Fleet's destructor does not signal a process id that is
      // no longer this unit's.
      u->pid = -1;
      throw std::runtime_error(u->id + " ended (" + describe_status(status) + "): " + read_file(u->dir + "/unit.err"));
    }
  }
}

// All units get SIGTERM before the first is waited for, so they shut down side by side instead of
// one after another. Clearing the ids makes a second call, from Fleet's destructor after a normal
// run, do nothing.
void stop_units(std::vector<std::unique_ptr<Unit>>& units) {
  for (auto& u : units)
    if (u->pid > 0) kill(u->pid, SIGTERM);
  for (auto& u : units) {
    if (u->pid > 0) stop_child(u->pid);
    u->pid = -1;
  }
}

// Stops the units (by their ids) however the run ends; the broker and the directory have their own.
struct Fleet {
  ~Fleet() { stop_units(units); }
  std::vector<std::unique_ptr<Unit>> units;
};

// Returns 0 when the fleet kept up, 2 for bad options and 3 for lost commands or rests; whatever
// prevents a measurement is thrown and becomes 1 in main(). The order is: set up, start the units,
// wait for all online, send, stop the units, then read their traces.
int run(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) return 2;
  if (access(opt.unit.c_str(), X_OK) != 0)
    throw std::runtime_error(opt.unit + " is not an executable program: build it first (make build)");
  end_cleanly_on_stop_signals();
  raise_open_files();
  // The units' settings are the bench's own: none of ours leaks into them.
  clear_rcunit_environment();

  int rest = 0;
  // The same list serves twice: the senders take payloads from it, and the evaluation turns duties
  // found in the traces back into commands.
  std::vector<DriveCommand> cycle = drive_cycle(rest);
  TempDir dir{"rcunit-bench"};
  if (opt.keep) dir.keep();
  std::unique_ptr<Broker> broker = Broker::measured();
  // The unit ends the machine's browsers at start: this one ends nothing.
  mkdir(dir.file("bin").c_str(), 0755);
  write_file(dir.file("bin/pkill"), "#!/bin/sh\nexit 0\n", 0755);
  write_file(dir.file("thermal"), "45200\n");
  const char* path = getenv("PATH");
  const std::string user = desktop_user();

  // Declared after the directory and the broker, so the units are stopped while both still exist.
  // The watch, the floor and the publishers come later still and go first, as the hooks refer to
  // `units`.
  Fleet fleet;
  auto& units = fleet.units;
  // The list must be full before StatusWatch is built, which indexes it once.
  for (int i = 0; i < opt.units; ++i) {
    auto u = std::make_unique<Unit>();
    u->id = unit_id(i);
    u->dir = dir.file(u->id);
    units.push_back(std::move(u));
  }
  // Subscribed before any unit starts. Retained messages would still reach a later subscriber, but
  // their arrival times would then be those of the subscription, not of the unit coming online.
  StatusWatch watch(broker->port(), units);
  fprintf(stderr, "rcunit_bench_fleet: mosquitto on 127.0.0.1:%d; starting %d units of %s\n", broker->port(),
          opt.units, opt.unit.c_str());

  int64_t start_ns = monotonic_ns();
  for (auto& u : units) {
    mkdir(u->dir.c_str(), 0755);
    mkdir(u->base().c_str(), 0755);
    write_file(u->base() + "/Deviceld.txt", u->id + "\n");
    write_file(u->base() + "/version.conf", "bench\n");
    std::map<std::string, std::string> env = {
        {"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
        {"RCUNIT_BASE_DIR", u->base()},
        {"RCUNIT_SIM_TRACE", u->trace()},
        {"RCUNIT_STARTUP_PAUSE_S", "0"},
        {"RCUNIT_MQTT_START_DELAY_S", "0"},
        {"RCUNIT_COMMAND_QUIET_S", "0"},
        {"RCUNIT_REBOOT_COMMAND", "true"},
        {"RCUNIT_BROWSER", "/bin/true"},
        {"RCUNIT_DESKTOP_USER", user},
        // Nothing listens on port 1: the request fails at once and the defaults hold.
        {"RCUNIT_CONFIG_URL", "http://127.0.0.1:1"},
        {"RCUNIT_HTTP_CONNECT_TIMEOUT_S", "1"},
        {"RCUNIT_BROKER_HOST", "127.0.0.1"},
        {"RCUNIT_BROKER_PORT", std::to_string(broker->port())},
        {"RCUNIT_THERMAL_FILE", dir.file("thermal")},
    };
    // Units are launched without waiting for one another, so the start-up figure includes their
    // competition for the machine.
    u->pid = spawn({opt.unit}, env, u->dir + "/unit.out", u->dir + "/unit.err");
  }
  int64_t spawned_ns = monotonic_ns();
  // The deadline counts from before the first spawn, so the time spent launching uses up part of
  // the timeout.
  for (int64_t deadline = start_ns + opt.connect_timeout_s * kSecond; watch.online() < opt.units;) {
    check_running(units);
    if (monotonic_ns() > deadline)
      throw std::runtime_error(std::to_string(watch.online()) + " of " + std::to_string(opt.units) + " units online after " +
                               std::to_string(opt.connect_timeout_s) + " s (see their log/log.log with --keep)");
    sleep_ms(20);
  }
  int64_t all_online_ns = 0;
  // Taken from the messages' arrival times, so the 20 ms polling above does not coarsen the
  // figure.
  for (auto& u : units) all_online_ns = std::max(all_online_ns, u->online_ns.load());
  fprintf(stderr, "rcunit_bench_fleet: all %d online after %.2f s (started in %.2f s)\n", opt.units,
          static_cast<double>(all_online_ns - start_ns) / 1e9, static_cast<double>(spawned_ns - start_ns) / 1e9);

  // Each publisher sends to every publishers-th unit; unit i's commands are offset by i/N of the
  // interval, so that the sends spread evenly over each period.
  const size_t count = static_cast<size_t>(opt.seconds) * 1000 / static_cast<size_t>(opt.interval_ms);
  // The count above rounds down: 60 s at 100 ms makes 600 commands, 1 s at 300 ms makes 3. The
  // options' limits leave at least 2 (1000 / 499), so front() and back() of sent_ns exist later
  // on.
  const int64_t interval = opt.interval_ms * kMs;
  for (auto& u : units) {
    u->sent_ns.assign(count, 0);
    u->floor_ns.reset(new std::atomic<int64_t>[count]);
    // Set explicitly, because before C++20 a default-constructed atomic holds no defined value,
    // and 0 has to mean "never arrived".
    for (size_t k = 0; k < count; ++k) u->floor_ns[k].store(0);
  }
  Floor floor(broker->port(), units, count);
  std::vector<std::unique_ptr<Client>> publishers;
  // One client per sender thread, so the threads share no connection.
  for (int p = 0; p < opt.publishers; ++p) publishers.push_back(std::make_unique<Client>(broker->port()));
  fprintf(stderr, "rcunit_bench_fleet: %zu commands to each unit, %d ms apart, by %d publishers\n", count,
          opt.interval_ms, opt.publishers);

  std::vector<int64_t> cpu_a(units.size());
  // Readings before the load, to be subtracted from those after it; a negative one marks a process
  // that could not be read.
  for (size_t i = 0; i < units.size(); ++i) cpu_a[i] = process_cpu_ns(units[i]->pid);
  int64_t broker_cpu_a = process_cpu_ns(broker->pid());
  // The first send lies 100 ms ahead, to give the sender threads time to start before it is due.
  const int64_t t0 = monotonic_ns() + 100 * kMs;
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_lock;
  std::vector<std::thread> senders;
  for (int p = 0; p < opt.publishers; ++p) {
    // `p` is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    senders.emplace_back([&, p] {
      try {
        for (size_t k = 0; k < count && !failed; ++k) {
          // With 4 publishers, publisher 1 serves units 1, 5, 9 and so on, so no two threads touch
          // the same unit's sent_ns.
          for (size_t i = static_cast<size_t>(p); i < units.size(); i += static_cast<size_t>(opt.publishers)) {
            // With 250 units at 100 ms, unit 5 is offset by 100 × 5 / 250 = 2 ms, so its command 3
            // is due at t0 + 302 ms. Due times are absolute: a late sender skips the sleep until
            // it has caught up, and delays do not add up.
            int64_t at = t0 + static_cast<int64_t>(k) * interval +
                         interval * static_cast<int64_t>(i) / static_cast<int64_t>(units.size());
            if (monotonic_ns() < at) sleep_until_ns(at);
            // Latency is measured from the time publish() returns, not from the due time. Every
            // unit starts at the head of the cycle, so k alone determines the duty expected in its
            // trace.
            units[i]->sent_ns[k] = publishers[static_cast<size_t>(p)]->publish(
                "app2dev/" + units[i]->id, cycle[k % cycle.size()].payload, static_cast<int64_t>(k));
          }
        }
      } catch (const std::exception& e) {
        // Threads can fail together, hence the lock; the last message stays. The flag makes the
        // other senders stop before their next round.
        std::lock_guard<std::mutex> g(failure_lock);
        failure = e.what();
        failed = true;
      }
    });
  }
  // All threads are joined before the failure is thrown: destroying a joinable std::thread would
  // end the program.
  for (std::thread& t : senders) t.join();
  if (failed) throw std::runtime_error(failure);
  int64_t sent_end_ns = monotonic_ns();
  // Memory at the end of the load, CPU over it.
  std::vector<double> cpu_share, rss_mb, pss_mb;
  double period_s = static_cast<double>(sent_end_ns - t0) / 1e9;
  for (size_t i = 0; i < units.size(); ++i) {
    int64_t b = process_cpu_ns(units[i]->pid);
    // Percent of one core: 3 s of CPU over a 60 s period is 5 %. Units without both readings are
    // left out of the mean.
    if (cpu_a[i] >= 0 && b >= 0) cpu_share.push_back(100.0 * static_cast<double>(b - cpu_a[i]) / 1e9 / period_s);
    Memory m = proc_memory(units[i]->pid);
    if (m.rss_kb >= 0) {
      rss_mb.push_back(m.rss_kb / 1024.0);
      pss_mb.push_back(m.pss_kb / 1024.0);
    }
  }
  double broker_cpu = 100.0 * static_cast<double>(process_cpu_ns(broker->pid()) - broker_cpu_a) / 1e9 / period_s;
  Memory broker_mem = proc_memory(broker->pid());
  // Late changes still land in the traces; the watchdog's rest after the last command is past the window.
  sleep_ms(1000);
  check_running(units);
  publishers.clear();
  // The units end before their traces are read, so nothing is still being appended to the files.
  stop_units(units);

  // Commands are obeyed in order and within one cycle every duty names one command; rest names none.
  std::vector<double> latency, floor_latency;
  size_t lost = 0, rests = 0, units_losing = 0, units_resting = 0;
  std::string first_problem, slowest;
  int64_t slowest_ns = -1;
  auto fixed_s = [](int64_t ns) {
    char b[32];
    snprintf(b, sizeof b, "%.1f s", static_cast<double>(ns) / 1e9);
    return std::string(b);
  };
  for (auto& u : units) {
    std::string error;
    std::vector<Change> changes = read_trace(u->trace(), "pwm21", error);
    if (!error.empty()) throw std::runtime_error(error);
    // When each command reached the pin; an entry still 0 after the matching is a lost command.
    std::vector<int64_t> pin(count, 0);
    // `next` is the first command not yet matched. It moves forward only, which is what makes
    // obedience in order a condition.
    size_t next = 0, unit_rests = 0;
    int64_t previous_ns = 0;  // the change before this one
    std::string rest_detail;
    for (const Change& c : changes) {
      // Only rests between the first and the last send count; the pin also rests before the
      // commands begin and after they end.
      if (c.value == rest && c.t_ns > u->sent_ns.front() && c.t_ns <= u->sent_ns.back()) {
        // What led to it: how long the pin had held its last command, how late the next one was.
        if (!unit_rests++ && next < count) {
          char b[320];
          // 0 means the floor never had the command, and the message then shows nan for its delay.
          int64_t f = u->floor_ns[next].load();
          snprintf(b, sizeof b,
                   "; the first came %.0f ms after the change before it, while command %zu (sent %.0f ms before the "
                   "rest) had not reached the pin; the floor had it %.0f ms after its send",
                   static_cast<double>(c.t_ns - previous_ns) / 1e6, next, static_cast<double>(c.t_ns - u->sent_ns[next]) / 1e6,
                   f ? static_cast<double>(f - u->sent_ns[next]) / 1e6 : std::nan(""));
          rest_detail = b;
        }
      }
      previous_ns = c.t_ns;
      // Looks at most one cycle ahead, where a duty is unambiguous. With a cycle of 5 and next =
      // 7, a change to the duty of cycle[1] is command 11: 7 to 10 stay 0 and count as lost, and
      // next becomes 12. A rest matches nothing and leaves next alone.
      for (size_t j = next; j < std::min(next + cycle.size(), count); ++j) {
        // The time check keeps a change from being credited to a command that had not been sent
        // yet.
        if (cycle[j % cycle.size()].duty == c.value && c.t_ns >= u->sent_ns[j]) {
          pin[j] = c.t_ns;
          next = j + 1;
          break;
        }
      }
    }
    size_t unit_lost = 0;
    for (size_t j = 0; j < count; ++j) {
      if (!pin[j]) {
        ++unit_lost;
        continue;
      }
      // Lost commands have no latency and are absent from the percentiles; they show up in the
      // lost count instead.
      latency.push_back(static_cast<double>(pin[j] - u->sent_ns[j]));
      // Reached only for commands that moved the pin, so the floor's percentiles cover a subset of
      // the same commands.
      if (int64_t f = u->floor_ns[j].load()) floor_latency.push_back(static_cast<double>(f - u->sent_ns[j]));
      // Starting from -1 lets any matched command become the first slowest one; if all are lost,
      // the text stays empty.
      if (pin[j] - u->sent_ns[j] > slowest_ns) {
        slowest_ns = pin[j] - u->sent_ns[j];
        int64_t f = u->floor_ns[j].load();
        slowest = u->id + ", command " + std::to_string(j) + ", sent " + fixed_s(u->sent_ns[j] - t0) +
                  " into the run; the floor had it after " +
                  (f ? std::to_string((f - u->sent_ns[j]) / 1000) + " µs" : std::string("never"));
      }
    }
    lost += unit_lost;
    rests += unit_rests;
    // The comparison adds 1 or 0, so this counts units while `lost` counts commands.
    units_losing += unit_lost > 0;
    units_resting += unit_rests > 0;
    if (first_problem.empty() && (unit_lost || unit_rests))
      first_problem = u->id + ": " + std::to_string(unit_lost) + " lost, " + std::to_string(unit_rests) + " rests" + rest_detail;
  }

  // CPU and memory are summarised per unit, giving each unit the same weight.
  Spread cpu = spread(cpu_share), rss = spread(rss_mb), pss = spread(pss_mb);
  time_t now = time(nullptr);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
  printf("\nrcunit fleet bench, %s: %d units of %s (car 0101, simulated board, trace on); %s on loopback; %u CPUs%s%s\n",
         date, opt.units, opt.unit.c_str(), support::mosquitto_version().c_str(), std::thread::hardware_concurrency(),
         cpu_model().empty() ? "" : ", ", cpu_model().c_str());
  printf("%-44s %.2f s (all started in %.2f s)\n", "start to all online:", static_cast<double>(all_online_ns - start_ns) / 1e9,
         static_cast<double>(spawned_ns - start_ns) / 1e9);
  printf("%-44s %zu to each unit, %d ms apart, over %.1f s; %zu in all\n", "drive commands:", count, opt.interval_ms,
         period_s, count * units.size());
  // Latencies are kept in nanoseconds; dividing by 1000 gives the µs printed.
  printf("%-44s p50 %.0f µs, p99 %.0f µs, max %.0f µs (%zu commands)\n", "command to pin:", percentile(latency, 50) / 1000,
         percentile(latency, 99) / 1000, percentile(latency, 100) / 1000, latency.size());
  printf("%-44s p50 %.0f µs, p99 %.0f µs, max %.0f µs (%zu of them)\n", "same, to a bare subscriber (the floor):",
         percentile(floor_latency, 50) / 1000, percentile(floor_latency, 99) / 1000, percentile(floor_latency, 100) / 1000,
         floor_latency.size());
  printf("%-44s %s\n", "slowest command:", slowest.c_str());
  printf("%-44s %zu (at %zu units)\n", "commands lost:", lost, units_losing);
  printf("%-44s %zu (at %zu units)\n", "rests while commands flowed:", rests, units_resting);
  printf("%-44s mean %.2f %%, max %.2f %% of a core\n", "CPU per unit over the commands:", cpu.mean, cpu.max);
  printf("%-44s RSS mean %.1f MB, max %.1f MB; PSS mean %.2f MB, max %.2f MB\n", "memory per unit:", rss.mean, rss.max,
         pss.mean, pss.max);
  printf("%-44s CPU %.1f %% of a core; RSS %.1f MB, PSS %.1f MB\n", "broker:", broker_cpu, broker_mem.rss_kb / 1024.0,
         broker_mem.pss_kb / 1024.0);
  if (opt.keep) printf("kept: %s\n", dir.path().c_str());
  // One lost command or one rest at any unit fails the run, after the figures have been printed.
  if (lost || rests) {
    printf("FAILED: %s%s\n", first_problem.c_str(), opt.keep ? "" : " (--keep keeps the traces and logs)");
    return 3;
  }
  return 0;
}

}  // namespace
}  // namespace bench

// Catching here makes sure the stack unwinds, so the destructors stop the units. Status 1 says the
// run could not be completed, unlike 3, where it was completed and the fleet fell short.
int main(int argc, char** argv) {
  try {
    return bench::run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "rcunit_bench_fleet: %s\n", e.what());
    return 1;
  }
}
