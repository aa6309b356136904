/*
 * Builds a throwaway desktop for browser tests and takes it down again. CameraDesk gets a
 * DesktopUser, writes a shell script that notes its own start and then execs Chromium, and starts
 * a CameraPage server and, if wanted, an XDisplay. Results come back through files: launches()
 * parses the script's notes, and CameraPage reads the server's request log. Long-lived helpers
 * pass through spawn_helper and stop_helper, short commands through run, and teardown polls
 * snapshots of /proc. The browser has to end before the page, display and user go, so ~CameraDesk
 * ends it first.
 */
#include "camera_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "settings/settings.h"

namespace support {

namespace {

using namespace std::chrono_literals;

// Empty PATH entries are skipped, although a shell reads them as the current directory. An unset
// PATH falls back to two standard directories.
bool on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The result points into `texts`, so those strings must stay alive and unchanged until the exec.
// The closing null is how execvp finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A helper process of the fixture: its own process group, output to a file, and killed with
// us should the test die before cleaning up.
pid_t spawn_helper(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                   const std::string& output, int keep_fd = -1) {
  std::vector<char*> args = c_strings(argv);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A group numbered by the helper's own pid lets stop_helper reach the helper and its children
  // with one kill(-pid).
  setpgid(0, 0);
  // The setting outlasts execvp. Linux ties it to the thread that forked, so a helper started from
  // a short-lived thread dies with that thread.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  int in = open("/dev/null", O_RDONLY);
  // Appending keeps the messages of an earlier openbox when XDisplay starts another one on the
  // same log.
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // Descriptors inherited from the test would stay open in the helper, and a pipe's write end held
  // here would keep its reader from seeing the end. Only keep_fd passes, which Xvfb needs for
  // -displayfd.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  execvp(args[0], args.data());
  _exit(127);
}

void stop_helper(pid_t& pid) {
  // A failed fork or an earlier stop leaves -1 here. Negated, that would signal process 1, and 0
  // would signal the test's own group.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status;
  // An error from waitpid counts as ended too, since there is then no child left to wait for.
  bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, 5s);
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

// Runs a program to its end; its exit status (-1 when it did not end in time), output in `out`.
int run(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        std::string* out = nullptr, std::chrono::milliseconds deadline = 30s) {
  std::vector<char*> args = c_strings(argv);
  int pipefd[2];
  // The originals close at the exec while the copies made by dup2 stay open, so the reader sees
  // the end once the program and its children have closed their output.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(pipefd[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // With `out` given, errors go to the test's own stderr and do not mix with the text to be
    // parsed; without it they are read and dropped.
    if (!out) dup2(pipefd[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string text;
  auto end = std::chrono::steady_clock::now() + deadline;
  // Output is drained before the exit is awaited, because a program that fills the pipe would
  // block and not exit. The time left is worked out anew in each pass, so steady output does not
  // stretch the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{pipefd[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, n);
  }
  close(pipefd[0]);
  int status = 0;
  // Once reading has stopped, at the end of the output or at the deadline, the program has 2 s to
  // exit. After that its whole group is killed and `out` stays untouched.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 2s)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (out) *out = text;
  // A program that could not be executed shows as 127, one that died from a signal as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ProcessInfo {
  pid_t pid;
  pid_t ppid;
  char state;
  uid_t uid;
  std::string comm;
};

// Reads a snapshot that may be outdated as soon as it returns: processes come and go during the
// scan, and entries that cannot be parsed or examined are left out. Callers that need certainty
// poll.
std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return out;
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string stat = read_file(dir + "/stat");
    // The command name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')'. In "12 (a) b) S 7 ..." the name is "a) b", the state S lies two places after
    // the last ')' and the parent 7 starts four after it.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(pid);
    p.comm = stat.substr(open + 1, close - open - 1);
    p.state = stat[close + 2];
    p.ppid = static_cast<pid_t>(strtol(stat.c_str() + close + 4, nullptr, 10));
    p.uid = st.st_uid;
    out.push_back(p);
  }
  return out;
}

// `root` and everything below it that has not ended (zombies count as ended).
std::set<pid_t> tree_of(pid_t root) {
  std::vector<ProcessInfo> all = processes();
  std::set<pid_t> tree;
  for (const ProcessInfo& p : all) {
    if (p.pid == root && p.state != 'Z') tree.insert(root);
  }
  // The listing need not put parents before their children, so passes repeat until one adds
  // nothing. A process whose parent has already ended hangs under another parent and is not found.
  for (bool grew = !tree.empty(); grew;) {
    grew = false;
    for (const ProcessInfo& p : all) {
      if (p.state != 'Z' && tree.count(p.ppid) && tree.insert(p.pid).second) grew = true;
    }
  }
  return tree;
}

std::set<pid_t> running_of(uid_t uid) {
  std::set<pid_t> out;
  for (const ProcessInfo& p : processes()) {
    if (p.uid == uid && p.state != 'Z') out.insert(p.pid);
  }
  return out;
}

std::set<pid_t> still_running(const std::set<pid_t>& pids) {
  std::set<pid_t> out;
  for (const ProcessInfo& p : processes()) {
    if (pids.count(p.pid) && p.state != 'Z') out.insert(p.pid);
  }
  return out;
}

// The strings in `pw` point into `buf`, so `buf` must outlive their use and must not be resized
// meanwhile. False covers both an unknown name and a failed lookup.
bool look_up(const std::string& name, passwd& pw, std::vector<char>& buf) {
  buf.resize(16384);
  passwd* found = nullptr;
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

// One MIT-MAGIC-COOKIE-1 for any address and display: Xvfb takes it from the file with -auth,
// and clients find it there through XAUTHORITY.
void write_cookie_file(const std::string& path) {
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie.push_back(static_cast<char>(random() & 0xff));
  // Each field is a two-byte length, high byte first, and then the bytes: the 18 characters of the
  // protocol name are preceded by 00 12 in hexadecimal.
  auto field = [](const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
  };
  // The family ff ff together with an empty address and an empty display number makes the entry
  // match everywhere. The display number is not known yet when this is written.
  std::string record = std::string("\xff\xff", 2) + field("") + field("") +
                       field("MIT-MAGIC-COOKIE-1") + field(cookie);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
    throw std::runtime_error("cannot write the X authority file " + path);
  close(fd);
}

constexpr char kUserPrefix[] = "rcunit-cam-";

// What a user of ours left directly in /tmp (the browser keeps its shared memory and its
// singleton socket there unless TMPDIR says otherwise). The user's id is the test's alone, or
// that of a test user deleted earlier.
void remove_tmp_of(uid_t uid) {
  // Paths are gathered first and removed afterwards, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> theirs;
  std::unique_ptr<DIR, int (*)(DIR*)> tmp(opendir("/tmp"), &closedir);
  if (!tmp) return;
  while (dirent* e = readdir(tmp.get())) {
    std::string path = std::string("/tmp/") + e->d_name;
    struct stat st {};
    // lstat judges a symbolic link by its own owner, not by that of its target.
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && lstat(path.c_str(), &st) == 0 &&
        st.st_uid == uid)
      theirs.push_back(path);
  }
  for (const std::string& path : theirs) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// Users of test processes that died before their cleanup, with their processes and homes.
void remove_stale_users() {
  struct Stale {
    std::string name, home;
    uid_t uid;
  };
  std::vector<Stale> stale;
  setpwent();
  while (passwd* pw = getpwent()) {
    std::string name = pw->pw_name;
    if (name.rfind(kUserPrefix, 0) != 0) continue;
    long pid = strtol(name.c_str() + strlen(kUserPrefix), nullptr, 10);
    // Signal 0 only tests for existence. For "rcunit-cam-1234" the user is stale when process 1234
    // is gone; if that pid is in use again, the user stays until a later run. The fields are
    // copied because getpwent reuses its storage.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back({name, pw->pw_dir, pw->pw_uid});
  }
  endpwent();
  // Processes go first, since userdel can refuse a user who still has some and they could leave
  // more files behind.
  for (const Stale& s : stale) {
    for (pid_t p : running_of(s.uid)) kill(p, SIGKILL);
    remove_tmp_of(s.uid);
    std::string out;
    run({"userdel", s.name}, {}, &out);
    // The home lies one level inside the test's directory, so its parent is what has to go:
    // /tmp/rcunit-test-ab/home gives /tmp/rcunit-test-ab. The name check keeps remove_all away
    // from any other directory.
    std::string dir = s.home.substr(0, s.home.rfind('/'));
    if (dir.find("/rcunit-test-") != std::string::npos) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}

std::string tools_path(const std::string& name) { return std::string(RCUNIT_SOURCE_DIR) + "/tools/" + name; }

}  // namespace

std::string camera_programs_missing(bool with_browser) {
  std::string missing;
  std::vector<std::string> programs = {"Xvfb", "openbox", "xdotool", "python3"};
  if (with_browser) programs.push_back("chromium");
  for (const std::string& p : programs) {
    if (!on_path(p)) missing += (missing.empty() ? "" : " ") + p;
  }
  return missing;
}

DesktopUser::DesktopUser() {
  std::vector<char> buf;
  passwd pw{};
  // Without root no user can be made, so the test's own account serves. made_ stays false, which
  // turns give() and the destructor into no-ops.
  if (geteuid() != 0) {
    passwd* found = nullptr;
    buf.resize(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
      throw std::runtime_error("cannot look up the user running the test");
    name_ = pw.pw_name;
    home_ = pw.pw_dir;
    shell_ = pw.pw_shell;
    uid_ = pw.pw_uid;
    gid_ = pw.pw_gid;
    return;
  }
  remove_stale_users();
  // The pid keeps parallel test processes apart and lets remove_stale_users tell whether the maker
  // is still alive.
  name_ = kUserPrefix + std::to_string(getpid());
  home_ = dir_.file("home");
  shell_ = "/bin/sh";
  // useradd waits for the account files' lock only so long; tests make users in parallel.
  for (int attempt = 0; attempt < 5 && !look_up(name_, pw, buf); ++attempt) {
    std::string out;
    run({"useradd", "--no-create-home", "--home-dir", home_, "--shell", shell_, "--user-group", name_}, {}, &out);
    // Whether the account exists decides, not the exit status of useradd. After a failed attempt
    // there is a pause of 1 s, with five attempts at most.
    if (!look_up(name_, pw, buf)) std::this_thread::sleep_for(1s);
  }
  if (!look_up(name_, pw, buf)) throw std::runtime_error("useradd " + name_ + " failed");
  // Must come before the calls to give(), which do nothing while made_ is false and use uid_ and
  // gid_.
  made_ = true;
  uid_ = pw.pw_uid;
  gid_ = pw.pw_gid;
  mkdir(home_.c_str(), 0700);
  give(dir_.path());
  give(home_);
}

DesktopUser::~DesktopUser() {
  if (!made_) return;
  // Listing and killing repeat because a process can fork between the two; a pass that finds
  // nobody ends the loop.
  wait_until([&] {
    std::set<pid_t> left = running_of(uid_);
    for (pid_t p : left) kill(p, SIGKILL);
    return left.empty();
  }, 10s, 100ms);
  remove_tmp_of(uid_);
  std::string out;
  run({"userdel", name_}, {}, &out);
}

// Changes the one path only, not what lies below it.
void DesktopUser::give(const std::string& path) const {
  if (made_ && chown(path.c_str(), uid_, gid_) != 0)
    throw std::runtime_error("cannot hand " + path + " to " + name_);
}

bool DesktopUser::become() const {
  if (geteuid() != 0) return true;
  int n = 64;
  std::vector<gid_t> groups(n);
  if (getgrouplist(name_.c_str(), gid_, groups.data(), &n) < 0) return false;
  // The user id goes last: once root is given up, the groups could no longer be set. More than 64
  // groups make getgrouplist fail above.
  return setgroups(n, groups.data()) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0;
}

XDisplay::XDisplay(const std::string& xauthority) : xauthority_(xauthority) {
  write_cookie_file(xauthority_);
  // The write end must survive the exec into Xvfb, so the pipe is made without O_CLOEXEC.
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  xvfb_ = spawn_helper({"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp", "-auth",
                        xauthority_, "-screen", "0", "1280x800x24"},
                       {}, dir_.file("xvfb.log"), ready[1]);
  // With our copy closed, read reports the end if Xvfb dies, and the loop below does not sit out
  // its timeout.
  close(ready[1]);
  std::string number;
  pollfd p{ready[0], POLLIN, 0};
  // Xvfb picks the display number and writes it with a newline once it is ready: "99\n" becomes
  // ":99". The 20 s limit applies to each character, and an empty number means that Xvfb failed.
  while (poll(&p, 1, 20000) > 0) {
    char c;
    if (read(ready[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(ready[0]);
  if (number.empty()) {
    stop_helper(xvfb_);
    throw std::runtime_error("Xvfb did not start: " + read_file(dir_.file("xvfb.log")));
  }
  name_ = ":" + number;
  std::map<std::string, std::string> env = {{"DISPLAY", name_}, {"XAUTHORITY", xauthority_}, {"HOME", dir_.path()}};
  // A window manager that could not open the display at once (seen on a loaded machine, the
  // display already announced) is started again, within the one deadline.
  wm_ = spawn_helper({"openbox"}, env, dir_.file("openbox.log"));
  std::string out;
  bool up = wait_until(
      [&] {
        // get_desktop needs an answer from a window manager, so its success shows that openbox is
        // up and not merely that the display accepts clients.
        if (run({"xdotool", "get_desktop"}, env, &out) == 0) return true;
        int status;
        // waitpid reaps the ended openbox before its pid is overwritten, so wm_ always names a
        // child not yet waited for.
        if (waitpid(wm_, &status, WNOHANG) == wm_) wm_ = spawn_helper({"openbox"}, env, dir_.file("openbox.log"));
        return false;
      },
      20s, 100ms);
  if (!up) {
    stop_helper(wm_);
    stop_helper(xvfb_);
    throw std::runtime_error("openbox did not start: " + read_file(dir_.file("openbox.log")) +
                             "--- Xvfb:\n" + read_file(dir_.file("xvfb.log")));
  }
}

XDisplay::~XDisplay() {
  // The window manager goes first, while its display still exists.
  stop_helper(wm_);
  stop_helper(xvfb_);
}

std::vector<std::string> XDisplay::windows(const std::string& window_class) const {
  std::string out;
  // The exit status is ignored: a search without a match simply gives an empty list.
  run({"xdotool", "search", "--class", window_class}, {{"DISPLAY", name_}, {"XAUTHORITY", xauthority_}}, &out);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty()) ids.push_back(l);
  }
  return ids;
}

CameraPage::CameraPage() {
  // Created empty so that requests() has a file to read before the first GET.
  write_file(dir_.file("requests"), "");
  pid_ = spawn_helper({"python3", tools_path("camera_page.py"), "--requests", dir_.file("requests"),
                       "--port-file", dir_.file("port")},
                      {}, dir_.file("server.log"));
  // The port file appearing is the sign that the server is ready. It is read at once, so the
  // server has to put the complete number in place in one step.
  if (!wait_until([&] { return exists(dir_.file("port")); }, 20s)) {
    stop_helper(pid_);
    throw std::runtime_error("camera page server did not start: " + read_file(dir_.file("server.log")));
  }
  port_ = std::stoi(read_file(dir_.file("port")));
}

CameraPage::~CameraPage() { stop_helper(pid_); }

std::string CameraPage::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> CameraPage::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(dir_.file("requests")));
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

int CameraPage::count(const std::string& target) const {
  int n = 0;
  // Compares the raw text, so "/a%20b" is not counted for the target "/a b".
  for (const std::string& r : requests()) n += r == target;
  return n;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hexadecimal digits after it stays as it is. In "a%22b" the digits 22 give
    // a quote and i skips them, so decoding goes on at b. One pass only: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

CameraDesk::CameraDesk(bool with_display) : user_(std::make_unique<DesktopUser>()) {
  const std::string& base = user_->dir();
  // For our own account the cookie goes into the test directory, so that the real ~/.Xauthority is
  // not overwritten.
  xauthority_ = user_->made() ? user_->home() + "/.Xauthority" : base + "/Xauthority";
  reports_ = base + "/launches";
  profile_ = base + "/profile";
  wrapper_ = base + "/chromium-browser";
  tmp_ = base + "/tmp";
  mkdir(reports_.c_str(), 0755);
  user_->give(reports_);
  mkdir(tmp_.c_str(), 0700);
  user_->give(tmp_);
  // The notes are written under a .tmp name and renamed when complete, so launches() does not read
  // half a report. Because of the exec, Chromium keeps the shell's pid, and the pid noted is the
  // browser's. As root --no-sandbox is added, since Chromium refuses to run its sandbox there.
  write_file(wrapper_,
             "#!/bin/sh\n"
             "# The board's chromium-browser, played by Debian's Chromium; notes how it was started.\n"
             "report=" + reports_ + "/launch-$$\n"
             "# First, with builtins only: the shell blocks every signal while it waits for a child.\n"
             "while read -r line; do\n"
             "  case $line in Sig[BI][lg][kn]:*) echo \"$line\" ;; esac\n"
             "done < /proc/$$/status > \"$report.tmp\"\n"
             "{\n"
             "  echo \"pid=$$\"\n"
             "  echo \"user=$(id -un)\"\n"
             "  echo \"cwd=$(pwd -P)\"\n"

             "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
             "  for fd in /proc/$$/fd/*; do echo \"fd=${fd##*/}\"; done\n"
             "  env | sed 's/^/env=/'\n"
             "} >> \"$report.tmp\" && mv \"$report.tmp\" \"$report\"\n"
             "if [ \"$(id -u)\" = 0 ]; then set -- --no-sandbox \"$@\"; fi\n"
             "# What the browser leaves in the temporary directory goes with the test.\n"
             "export TMPDIR=" + tmp_ + "\n"
             "exec chromium --class=chromium-browser --no-first-run --no-default-browser-check \\\n"
             "  --disable-background-networking --disable-component-update --disable-sync \\\n"
             "  --disable-gpu --disable-dev-shm-usage --password-store=basic \\\n"
             "  --user-data-dir=" + profile_ + " \"$@\" >>" + reports_ + "/chromium-$$.log 2>&1\n");
  chmod(wrapper_.c_str(), 0755);
  page_ = std::make_unique<CameraPage>();
  if (!with_display) return;
  display_ = std::make_unique<XDisplay>(xauthority_);
  // Only now does the file exist, written by XDisplay with mode 0600; a made user could not read
  // it without this.
  user_->give(xauthority_);
}

CameraDesk::~CameraDesk() { end_browser(); }

void CameraDesk::use_in_settings() const {
  // These settings point at this desk's files and server, so they hold only while the desk lives.
  // Without a display, g_settings.display keeps its former value.
  g_settings.camera_url = page_->url();
  g_settings.browser = wrapper_;
  g_settings.desktop_user = user_->name();
  if (display_) g_settings.display = display_->name();
  g_settings.xauthority = xauthority_;
}

std::map<std::string, std::string> CameraDesk::settings_env() const {
  std::map<std::string, std::string> env = {{"RCUNIT_CAMERA_URL", page_->url()},
                                            {"RCUNIT_BROWSER", wrapper_},
                                            {"RCUNIT_DESKTOP_USER", user_->name()},
                                            {"RCUNIT_XAUTHORITY", xauthority_}};
  if (display_) env["RCUNIT_DISPLAY"] = display_->name();
  return env;
}

std::vector<Launch> CameraDesk::launches() const {
  std::vector<Launch> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(reports_.c_str()), &closedir);
  if (!dir) return out;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name.rfind("launch-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
    Launch l;
    std::istringstream lines(read_file(reports_ + "/" + name));
    for (std::string line; std::getline(lines, line);) {
      auto value = [&](const char* key) {
        size_t n = strlen(key);
        return line.compare(0, n, key) == 0 ? std::optional<std::string>(line.substr(n)) : std::nullopt;
      };
      if (auto v = value("pid=")) l.pid = std::stoi(*v);
      if (auto v = value("user=")) l.user = *v;
      if (auto v = value("cwd=")) l.cwd = *v;
      // The kernel puts a tab after the colon; only the mask itself is kept.
      if (auto v = value("SigBlk:")) l.sig_blocked = v->substr(v->find_first_not_of(" \t"));
      if (auto v = value("SigIgn:")) l.sig_ignored = v->substr(v->find_first_not_of(" \t"));
      if (auto v = value("arg=")) l.args.push_back(*v);
      if (auto v = value("fd=")) l.fds.push_back(std::stoi(*v));
      if (auto v = value("env=")) {
        // Splits at the first '=', so "env=A=b=c" gives A the value "b=c". A line without one,
        // such as the rest of a value with a line break, becomes a name with an empty value.
        size_t eq = v->find('=');
        l.env[v->substr(0, eq)] = eq == std::string::npos ? "" : v->substr(eq + 1);
      }
    }
    out.push_back(l);
  }
  return out;
}

std::string CameraDesk::browser_output() const {
  std::string out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(reports_.c_str()), &closedir);
  while (dirent* e = dir ? readdir(dir.get()) : nullptr) {
    std::string name = e->d_name;
    if (name.rfind("chromium-", 0) == 0) out += "--- " + name + "\n" + read_file(reports_ + "/" + name);
  }
  return out;
}

bool CameraDesk::open_window(const std::string& url) const {
  std::string wrapper = wrapper_, home = user_->home();
  std::map<std::string, std::string> env = {{"HOME", home},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"XAUTHORITY", xauthority_}};
  if (display_) env["DISPLAY"] = display_->name();
  pid_t pid = fork();
  if (pid == 0) {
    // Everything from here on runs as the desktop user; 126 tells this failure from a failed exec,
    // which gives 127.
    if (!user_->become() || chdir(home.c_str()) != 0) _exit(126);
    clearenv();
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(wrapper.c_str(), wrapper.c_str(), "--new-window", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  // A second Chromium on the same profile hands the URL to the running one and exits. With none
  // running, this process becomes the browser itself, does not exit, and is killed after 30 s with
  // false as the result.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool CameraDesk::end_browser(std::chrono::milliseconds deadline) const {
  // The user's own processes only: the pid of a wrapper that ended long ago may be another's now.
  std::set<pid_t> mine = running_of(user_->uid());
  std::set<pid_t> all;
  for (const Launch& l : launches()) {
    if (!mine.count(l.pid)) continue;
    // The tree is recorded before the SIGTERM, because children of an ended browser get another
    // parent and could no longer be traced to it.
    std::set<pid_t> tree = tree_of(l.pid);
    all.insert(tree.begin(), tree.end());
    kill(l.pid, SIGTERM);  // Chromium then ends its helpers itself
  }
  auto left = [&] {
    std::set<pid_t> out = still_running(all);
    // A made user belongs to the test alone, so whatever runs under it counts. For our own account
    // only the recorded trees do, or the test itself would be killed.
    if (user_->made()) {
      std::set<pid_t> theirs = running_of(user_->uid());
      out.insert(theirs.begin(), theirs.end());
    }
    return out;
  };
  if (wait_until([&] { return left().empty(); }, deadline, 50ms)) return true;
  // The list is taken anew, so helpers that ended during the deadline are not signalled.
  for (pid_t p : left()) kill(p, SIGKILL);
  return wait_until([&] { return left().empty(); }, 5s, 50ms);
}

std::map<pid_t, std::string> children_of(pid_t parent) {
  std::map<pid_t, std::string> out;
  // Zombies are included here, unlike in tree_of. The kernel cuts command names to 15 characters.
  for (const ProcessInfo& p : processes()) {
    if (p.ppid == parent) out[p.pid] = p.comm;
  }
  return out;
}

}  // namespace support
