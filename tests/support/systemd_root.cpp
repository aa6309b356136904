#include "systemd_root.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace support {

namespace {

const char kPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The names of what a test process makes, with its process ID, so that what a process that died
// left behind is known by its name: copies beside the root, cgroups, nspawn's machine names.
const char kPrefix[] = "rcunit-systemd-test-";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

bool on_path(const std::string& program) {
  std::istringstream dirs(kPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reaps the child within the deadline: true with its wait status.
bool reap(pid_t pid, std::chrono::milliseconds deadline, int& status) {
  return wait_until(
      [&] {
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      },
      deadline, std::chrono::milliseconds(5));
}

CommandResult run_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       std::chrono::milliseconds deadline) {
  TempDir out("rcunit-command");
  pid_t pid = spawn(argv, env, out.file("out"), out.file("err"));
  if (pid < 0) throw std::runtime_error("fork failed for " + argv[0] + ": " + strerror(errno));
  CommandResult r;
  int status = 0;
  if (!reap(pid, deadline, status)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = read_file(out.file("out"));
  r.err = read_file(out.file("err"));
  return r;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The process ID in a name made from kPrefix ("rcunit-systemd-test-<pid>-..."), or -1.
pid_t owner_of(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return -1;
  pid_t pid = static_cast<pid_t>(atol(name.c_str() + strlen(kPrefix)));
  return pid > 0 ? pid : -1;
}

// The hierarchies systemd-nspawn places the container in: the unified one alone, or on a hybrid
// machine the named systemd hierarchy and the unified one. The other v1 controllers are left as
// they are.
std::vector<std::string> cgroup_hierarchies() {
  if (exists("/sys/fs/cgroup/cgroup.controllers")) return {"/sys/fs/cgroup"};
  std::vector<std::string> out;
  for (const char* h : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    if (exists(std::string(h) + "/cgroup.procs")) out.push_back(h);
  }
  return out;
}

// The processes in a cgroup and every cgroup below it.
std::vector<pid_t> cgroup_processes(const std::string& cgroup) {
  std::vector<pid_t> pids;
  std::error_code ec;
  std::vector<std::string> dirs = {cgroup};
  for (fs::recursive_directory_iterator it(cgroup, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  for (const std::string& d : dirs) {
    std::istringstream in(read_file(d + "/cgroup.procs"));
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  return pids;
}

// Kills what is left in the cgroup (by the IDs it lists: only processes of this container are
// there) and removes it and the cgroups the container's systemd made below it, deepest first.
// true when it is gone.
bool remove_cgroup(const std::string& cgroup) {
  if (!exists(cgroup)) return true;
  wait_until(
      [&] {
        std::vector<pid_t> left = cgroup_processes(cgroup);
        for (pid_t p : left) kill(p, SIGKILL);
        return left.empty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  std::vector<std::string> dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cgroup, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  dirs.push_back(cgroup);
  for (const std::string& d : dirs) rmdir(d.c_str());
  return !exists(cgroup);
}

// systemd-nspawn keeps a directory per machine name under /run for mounts it propagates into the
// container, and cannot remove it where /run is no tmpfs.
void remove_machine_dir(const std::string& machine) {
  std::string dir = "/run/systemd/nspawn/propagate/" + machine;
  if (exists(dir)) rmdir(dir.c_str());
}

// What test processes that have died left: copies of the root beside it, cgroups, machine
// directories. Those of live processes are theirs.
void remove_leftovers(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    pid_t owner = owner_of(entry.path().filename());
    if (owner > 0 && !alive(owner)) fs::remove_all(entry.path(), ec);
  }
  for (const std::string& h : cgroup_hierarchies()) {
    for (const auto& entry : fs::directory_iterator(h, ec)) {
      pid_t owner = owner_of(entry.path().filename());
      if (owner > 0 && !alive(owner) && entry.is_directory(ec)) remove_cgroup(entry.path());
    }
  }
  for (const auto& entry : fs::directory_iterator("/run/systemd/nspawn/propagate", ec)) {
    pid_t owner = owner_of(entry.path().filename());
    if (owner > 0 && !alive(owner)) rmdir(entry.path().c_str());
  }
}

// The parent's child whose command is systemd, in a PID namespace other than ours: the
// container's PID 1 once nspawn has started it. -1 while there is none.
pid_t container_init(pid_t parent) {
  std::string our_ns;
  {
    char buf[64] = "";
    ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    if (n > 0) our_ns.assign(buf, n);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    if (trimmed(read_file("/proc/" + name + "/comm")) != "systemd") continue;
    char buf[64] = "";
    ssize_t n = readlink(("/proc/" + name + "/ns/pid").c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, n) != our_ns) return static_cast<pid_t>(atol(name.c_str()));
  }
  return -1;
}

std::string parent_dir(const std::string& path) {
  std::string p = fs::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).parent_path().string();
}

}  // namespace

namespace {

bool has_cgroups() {
  for (const char* f : {"/sys/fs/cgroup/cgroup.controllers", "/sys/fs/cgroup/systemd/cgroup.procs",
                        "/sys/fs/cgroup/unified/cgroup.procs"})
    if (access(f, F_OK) == 0) return true;
  return false;
}

}  // namespace

std::string systemd_root_prepare(const std::string& root, const std::string& deb) {
  if (geteuid() != 0) return "the systemd tests need root (debootstrap, systemd-nspawn)";
  if (!on_path("systemd-nspawn")) return "systemd-nspawn is not installed (package systemd-container; scripts/install-deps adds it)";
  if (!on_path("nsenter")) return "nsenter is not installed (package util-linux)";
  // A container needs the cgroups of the machine it runs on: a bare chroot or a container that
  // was given none cannot host one.
  if (!has_cgroups())
    return "this machine mounts no cgroup hierarchy at /sys/fs/cgroup (a chroot or a container without cgroups), "
           "which systemd-nspawn needs";
  CommandResult r = run_with({std::string(RCUNIT_SOURCE_DIR) + "/scripts/make-systemd-root", "--once", root, deb}, {{"PATH", kPath}},
                             std::chrono::minutes(10));
  if (r.status == 0) return "";
  if (r.status == 77) return trimmed(r.err);
  throw std::runtime_error("scripts/make-systemd-root " + root + " failed (status " + std::to_string(r.status) +
                           "):\n" + r.out + r.err);
}

std::string systemd_tests_ready(const std::string& root, const std::string& deb, const std::string& program,
                                bool& skip) {
  std::string why = systemd_root_prepare(root, deb);
  skip = !why.empty();
  if (skip) return why;
  const std::string through = ": run these tests through ctest (ctest -L systemd), which builds it";
  struct stat package {}, binary {};
  if (stat(deb.c_str(), &package) != 0) return deb + " is missing" + through;
  if (stat(program.c_str(), &binary) != 0) return program + " is missing";
  if (package.st_mtime < binary.st_mtime) return deb + " is older than " + program + through + " again";
  return "";
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  return run_with(argv, {}, deadline);
}

Container::Container(const std::string& root)
    : root_(root), dir_(kPrefix + std::to_string(getpid()), parent_dir(root)) {
  remove_leftovers(parent_dir(root));
  CommandResult copy = run_command({"cp", "-a", "--reflink=auto", root_ + "/.", dir_.file("root")}, std::chrono::minutes(5));
  if (copy.status != 0) throw std::runtime_error("copying " + root_ + " failed: " + copy.err);
}

Container::~Container() {
  stop();
}

std::string Container::path(const std::string& inside) const {
  return dir_.file("root") + (inside.empty() || inside[0] != '/' ? "/" : "") + inside;
}

CommandResult Container::install(const std::string& deb) {
  if (!running()) {
    return run_with({"dpkg", "--root=" + path("/"), "-i", deb}, {{"PATH", kPath}, {"DEBIAN_FRONTEND", "noninteractive"}},
                    std::chrono::minutes(2));
  }
  std::string inside = "/var/tmp/" + fs::path(deb).filename().string();
  std::error_code ec;
  fs::copy_file(deb, path(inside), fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("copying " + deb + " into the container: " + ec.message());
  CommandResult r = run({"env", "DEBIAN_FRONTEND=noninteractive", "dpkg", "-i", inside}, std::chrono::minutes(2));
  fs::remove(path(inside), ec);
  return r;
}

void Container::boot(const std::vector<std::string>& systemd_args) {
  if (!ended_) throw std::logic_error("the container runs already");
  static std::atomic<int> boots{0};
  std::string machine = kPrefix + std::to_string(getpid()) + "-" + std::to_string(boots++);
  // The container gets cgroups of its own: with --keep-unit and no systemd on the host, nspawn
  // puts it below the cgroup of its own process, and two containers in one would share it.
  std::vector<std::string> argv = {
      "sh", "-c", "while [ \"$1\" != -- ]; do echo $$ >\"$1/cgroup.procs\" || exit 125; shift; done; shift; exec \"$@\"",
      "sh"};
  for (const std::string& h : cgroup_hierarchies()) {
    std::string cg = h + "/" + machine;
    if (mkdir(cg.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + cg + ": " + strerror(errno));
    cgroups_.push_back(cg);
    argv.push_back(cg);
  }
  machine_ = machine;
  // Without a systemd on the host: no registration (no bus to register on), and the scope
  // nspawn runs in is kept as it is. The host's network: the unit reaches the test's broker on
  // loopback.
  argv.insert(argv.end(), {"--", "systemd-nspawn", "--quiet", "--directory=" + path("/"), "--machine=" + machine,
                           "--register=no", "--keep-unit", "--boot", "--console=pipe"});
  argv.insert(argv.end(), systemd_args.begin(), systemd_args.end());
  // No lock file under /run for the copy: it is this test's alone.
  nspawn_ = spawn(argv, {{"PATH", kPath}, {"SYSTEMD_NSPAWN_LOCK", "0"}}, dir_.file("console"), dir_.file("console.err"));
  if (nspawn_ < 0) throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
  ended_ = false;
  nspawn_guard_.watch(nspawn_);
  // The container's systemd is in a session of its own, not in nspawn's group, and outlives a
  // killed nspawn: it is watched on its own.
  bool started = wait_until(
      [&] {
        leader_ = container_init(nspawn_);
        return leader_ > 0 || !running();
      },
      std::chrono::seconds(60));
  if (!started || leader_ <= 0) {
    stop();
    throw std::runtime_error("the container's systemd did not start; systemd-nspawn said:\n" + console());
  }
  pid_t group = getpgid(leader_);
  leader_guard_.watch(group > 0 ? group : leader_);
}

bool Container::running() {
  if (ended_) return false;
  int status = 0;
  pid_t r = waitpid(nspawn_, &status, WNOHANG);
  if (r == nspawn_ || (r < 0 && errno == ECHILD)) {
    ended_ = true;
    // Reaped: its group's ID is free for another process, which the guard must not kill.
    nspawn_guard_.dismiss();
  }
  return !ended_;
}

std::string Container::wait_booted(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  std::string state;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !running()) return state;
    // Fails at once while the container's systemd does not yet listen; waits for the boot's end
    // once it does.
    CommandResult r = run({"systemctl", "is-system-running", "--wait"}, left);
    state = trimmed(r.out);
    if (state == "running" || state == "degraded") return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CommandResult Container::run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  if (leader_ <= 0 || !running()) throw std::logic_error("the container does not run");
  // The command gets the container's environment, not the test's.
  std::vector<std::string> all = {"nsenter", "--target", std::to_string(leader_), "--all", "env", "-i",
                                  std::string("PATH=") + kPath, "SYSTEMD_PAGER=cat", "LANG=C.UTF-8"};
  all.insert(all.end(), argv.begin(), argv.end());
  return run_with(all, {{"PATH", kPath}}, deadline);
}

std::string Container::unit_property(const std::string& unit, const std::string& property) {
  CommandResult r = run({"systemctl", "show", unit, "--property=" + property, "--value"}, std::chrono::seconds(30));
  return r.status == 0 ? trimmed(r.out) : "";
}

std::string Container::journal(const std::string& unit) const {
  std::vector<std::string> argv = {"journalctl", "--directory=" + path("/var/log/journal"), "--output=cat",
                                   "--no-pager", "--quiet"};
  if (!unit.empty()) argv.push_back("--unit=" + unit);
  CommandResult r = run_with(argv, {{"PATH", kPath}, {"SYSTEMD_PAGER", "cat"}}, std::chrono::seconds(60));
  return r.out + r.err;
}

std::string Container::console() const {
  return read_file(dir_.file("console")) + read_file(dir_.file("console.err"));
}

bool Container::stop(std::chrono::milliseconds deadline) {
  bool by_itself = true;
  if (running()) {
    kill(nspawn_, SIGTERM);
    by_itself = wait_until([&] { return !running(); }, deadline);
  }
  end_processes();
  remove_cgroups();
  if (!machine_.empty()) remove_machine_dir(machine_);
  machine_.clear();
  leader_ = -1;
  return by_itself;
}

void Container::end_processes() {
  if (nspawn_ > 0 && !ended_) {
    kill(-nspawn_, SIGKILL);
    int status = 0;
    waitpid(nspawn_, &status, 0);
    ended_ = true;
  }
  nspawn_guard_.dismiss();
}

void Container::remove_cgroups() {
  for (const std::string& cg : cgroups_) {
    if (!remove_cgroup(cg)) ADD_FAILURE() << "the container's cgroup " << cg << " could not be removed";
  }
  cgroups_.clear();
  // Only now: the container's PID 1 was among the processes of its cgroups.
  leader_guard_.dismiss();
}

}  // namespace support
