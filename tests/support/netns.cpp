/*
 * Sets up network namespaces by running ip, nft and tc through the shell, and starts threads and
 * programs for tests that use them. A pair first clears away namespaces of dead test processes,
 * then makes its own, and removes them at its end. cut() and mend() work on a table inside `a`,
 * with `cut_` telling whether it is there, while slow() shapes what leaves `b`. Process relies on
 * spawn() putting the child in its own group, so that one signal ends the child and the
 * descendants that stay in that group.
 */
#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

// Runs a command through the shell; its output goes to the test's standard error.
bool run(const std::string& command) { return system((command + " >&2").c_str()) == 0; }

// For clean-up, where a namespace that was never made is no error.
void run_quietly(const std::string& command) {
  if (system((command + " >/dev/null 2>&1").c_str()) != 0) return;
}

// The owner's process id when the name is one of ours (prefix, digits, a or b, digits), else 0.
pid_t owner_of(const std::string& name, const std::string& prefix) {
  // With the prefix "rc-", "rc-1234a0" gives 1234; "rc-a0" (no id) and "rc-1234a" (no counter)
  // give 0.
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t digits = name.find_first_not_of("0123456789", prefix.size());
  if (digits == prefix.size() || digits == std::string::npos || (name[digits] != 'a' && name[digits] != 'b')) return 0;
  if (digits + 1 == name.size() || name.find_first_not_of("0123456789", digits + 1) != std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(name.substr(prefix.size(), digits - prefix.size())));
}

void remove_leftovers(const std::string& prefix) {
  DIR* dir = opendir("/run/netns");
  if (!dir) return;
  std::vector<std::string> dead;
  while (dirent* e = readdir(dir)) {
    pid_t owner = owner_of(e->d_name, prefix);
    // Signal 0 only tests whether the process exists. ESRCH alone means it is gone; EPERM, for
    // one, means a live process of another user, whose namespace must stay.
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) dead.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : dead) run("ip netns del " + name);
}

}  // namespace

NetnsPair::NetnsPair(const std::string& prefix) : prefix_(prefix), table_(prefix + "_cut") {
  static std::atomic<int> counter{0};
  remove_leftovers(prefix);
  std::string pid = std::to_string(getpid()), n = std::to_string(counter++);
  a_ = prefix + pid + "a" + n;
  b_ = prefix + pid + "b" + n;
  // Linux interface names hold at most 15 characters, and the veth ends take the namespaces'
  // names. `b_` has the same length, so one check covers both.
  if (a_.size() > 15) throw std::runtime_error("namespace name too long for an interface: " + a_);
  bool ok = run("ip netns add " + a_) && run("ip netns add " + b_) &&
            run("ip link add " + a_ + " netns " + a_ + " type veth peer name " + b_ + " netns " + b_) &&
            run("ip -n " + a_ + " addr add " + kAddressA + "/24 dev " + a_) &&
            run("ip -n " + b_ + " addr add " + kAddressB + "/24 dev " + b_) &&
            run("ip -n " + a_ + " link set " + a_ + " up") && run("ip -n " + b_ + " link set " + b_ + " up") &&
            run("ip -n " + a_ + " link set lo up") && run("ip -n " + b_ + " link set lo up");
  if (!ok) {
    // The destructor does not run for an object whose constructor throws, so whatever was made
    // before the failure is removed here.
    remove();
    throw std::runtime_error("network namespaces " + a_ + " and " + b_ + " could not be made");
  }
}

NetnsPair::~NetnsPair() { remove(); }

void NetnsPair::remove() {
  run_quietly("ip netns del " + a_);
  run_quietly("ip netns del " + b_);
}

void NetnsPair::cut() {
  std::string rules = "table inet " + table_ + " {\n" +
                      "  chain in { type filter hook input priority 0; iifname \"" + a_ + "\" drop; }\n" +
                      "  chain out { type filter hook output priority 0; oifname \"" + a_ + "\" drop; }\n}\n";
  if (!run("printf '%s' '" + rules + "' | ip netns exec " + a_ + " nft -f -"))
    throw std::runtime_error("nft could not cut " + a_ + " off");
  cut_ = true;
}

void NetnsPair::mend() {
  if (!cut_) return;
  if (!run("ip netns exec " + a_ + " nft delete table inet " + table_))
    throw std::runtime_error("nft could not delete the table " + table_ + " in " + a_);
  cut_ = false;
}

void NetnsPair::slow(int kbit) {
  // A bucket of one full frame: the link never sends faster than the rate for long.
  std::string qdisc = "tc qdisc replace dev " + b_ + " root tbf rate " + std::to_string(kbit) +
                      "kbit burst 1600 latency 400ms";
  if (!run("ip netns exec " + b_ + " " + qdisc)) throw std::runtime_error("tc could not slow " + b_ + " down");
}

void in_netns(const std::string& name, const std::function<void()>& fn) {
  std::exception_ptr error;
  // setns changes the namespace of the calling thread alone, so a thread of its own leaves the
  // caller where it was. An exception that left the thread would end the process, so it is carried
  // over and thrown after the join.
  std::thread t([&] {
    try {
      int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("no network namespace " + name);
      int entered = setns(fd, CLONE_NEWNET);
      close(fd);
      if (entered != 0) throw std::runtime_error("setns into " + name + " failed");
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

Process::Process(const std::vector<std::string>& argv, const std::string& out, const std::string& err)
    : pid_(spawn(argv, {}, out, err)) {
  guard_.watch(pid_);
}

Process::~Process() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a process that a test has stopped.
  kill(-pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  // The watcher is let go last: until the group has been killed and the child reaped, it still
  // stands by should the test process die.
  guard_.dismiss();
}

// Reaches the program alone; the destructor's kill goes to the whole group.
void Process::signal(int sig) { kill(pid_, sig); }

}  // namespace support
