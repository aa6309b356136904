#include "camera/opensh.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/handles.h"
#include "base/process.h"
#include "base/worker_thread.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"

char gwebcam[254];

namespace {

constexpr char kMediaFlag[] = "--use-fake-ui-for-media-stream";
constexpr char kWindowSearch[] = "xdotool search --class \"chromium-browser\"";
// The PATH a login on Debian gives, for ordinary users and for root.
constexpr char kUserPath[] = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
constexpr char kRootPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Account {
  std::string name, home, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};

// After fork only write(2): another thread may have held a stdio lock at the fork.
void child_say(const char* text) {
  ssize_t n = write(STDERR_FILENO, text, strlen(text));
  (void)n;
}

// "<what><name>: <error text>" on standard error, as perror writes it.
[[noreturn]] void child_fail(const char* what, const char* name, int status) {
  const char* why = strerror(errno);
  child_say(what);
  child_say(name);
  child_say(": ");
  child_say(why);
  child_say("\n");
  _exit(status);
}

// The browser of another user must not get our log, broker or HTTP connections.
void child_close_descriptors() {
  if (close_range(3, ~0U, 0) == 0) return;
  long last = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (last > 0 ? last : 1024); ++fd) close(static_cast<int>(fd));
}

bool look_up(const std::string& name, Account& account) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) {
    my_zlog_error("cannot look up the desktop user %s: %s", name.c_str(), strerror(rc));
    return false;
  }
  if (!found) {
    my_zlog_error("the desktop user %s does not exist", name.c_str());
    return false;
  }
  account.name = pw.pw_name;
  account.home = pw.pw_dir;
  account.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  return true;
}

std::string user_name_of(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return pw.pw_name;
  return "uid " + std::to_string(uid);
}

// What initgroups would set, read here before the fork: the group database may take locks and
// memory that another thread held at the fork.
std::vector<gid_t> groups_of(const Account& account) {
  std::vector<gid_t> groups(16);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
      groups.resize(n);
      return groups;
    }
    groups.resize(std::max<size_t>(n, groups.size() * 2));
  }
}

std::vector<std::string> login_environment(const Account& account) {
  std::vector<std::string> env = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + account.shell,
      std::string("PATH=") + (account.uid == 0 ? kRootPath : kUserPath),
      "DISPLAY=" + g_settings.display,
  };
  if (!g_settings.xauthority.empty()) env.push_back("XAUTHORITY=" + g_settings.xauthority);
  return env;
}

// Starts the browser with the page and waits for it; its wait status, or -1 when it could not
// be started or waited for.
int run_browser(const Account& account, bool switch_user, const std::string& page) {
  std::vector<gid_t> groups;
  if (switch_user) groups = groups_of(account);
  std::vector<std::string> env_text = login_environment(account);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const char* program = g_settings.browser.c_str();
  const char* argv[] = {program, kMediaFlag, page.c_str(), nullptr};

  pid_t pid = fork();
  if (pid < 0) {
    my_zlog_error("cannot start the browser %s: %s", program, strerror(errno));
    return -1;
  }
  if (pid == 0) {
    child_reset_signals();
    child_close_descriptors();
    if (switch_user) {
      if (setgroups(groups.size(), groups.data()) != 0) child_fail("cannot take the groups of ", account.name.c_str(), 127);
      if (setgid(account.gid) != 0) child_fail("cannot take the group of ", account.name.c_str(), 127);
      if (setuid(account.uid) != 0) child_fail("cannot become ", account.name.c_str(), 127);
    }
    if (chdir(account.home.c_str()) != 0) child_fail("cannot enter ", account.home.c_str(), 127);
    environ = env.data();  // execvp then searches the user's PATH
    execvp(program, const_cast<char* const*>(argv));
    child_fail("cannot start ", program, 127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      my_zlog_error("cannot wait for the browser %s: %s", program, strerror(errno));
      return -1;
    }
  }
  return status;
}

void log_browser_end(int status) {
  if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
  if (WIFEXITED(status)) {
    my_zlog_warn("the browser ended with exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    my_zlog_warn("the browser ended by signal %d", WTERMSIG(status));
  }
}

bool all_digits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Waits until the child ends or the deadline passes; true when it ended (and was reaped).
bool ended_by(pid_t pid, int64_t deadline_ms) {
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r != 0 && !(r < 0 && errno == EINTR)) return true;  // reaped, or no longer ours
    if (monotonic_ms() >= deadline_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ours, with the display and X authority of the settings: the windows are on the browser's
// display, whatever the process inherited. The process's own environment is left alone, as
// other threads read it.
std::vector<std::string> window_environment(const std::string& display, const std::string& xauthority) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "XAUTHORITY=", 11) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
  return env;
}

// Runs the window search and collects the window numbers it prints; false when it could not
// be started.
bool find_windows(char* const env[], std::vector<std::string>& windows) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("Failed to execute search command");
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    close(out[0]);
    close(out[1]);
    errno = error;
    perror("Failed to execute search command");
    return false;
  }
  if (pid == 0) {
    child_reset_signals();
    dup2(out[1], STDOUT_FILENO);
    execle("/bin/sh", "sh", "-c", kWindowSearch, static_cast<char*>(nullptr), env);
    _exit(127);
  }
  close(out[1]);
  FileHandle search(fdopen(out[0], "r"));
  if (!search) {
    perror("Failed to execute search command");
    close(out[0]);  // the search ends on its first write
    reap(pid);
    return false;
  }
  char window[32];
  while (fgets(window, sizeof window, search.get())) {
    window[strcspn(window, "\n")] = '\0';
    if (!all_digits(window)) {
      my_zlog_warn("window search gave \"%s\", not a window number; skipped", window);
      continue;
    }
    windows.push_back(window);
  }
  search.reset();
  reap(pid);
  return true;
}

pid_t start_key_press(const char* command, char* const env[]) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("Failed to fork");
    return -1;
  }
  if (pid == 0) {
    child_reset_signals();
    setpgid(0, 0);  // so that a key press that hangs is stopped with its xdotool
    execle("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr), env);
    child_fail("Failed to execute command", "", 1);
  }
  setpgid(pid, pid);  // either side may come first
  printf("Executing in child process: %s\n", command);
  fflush(stdout);
  return pid;
}

// The key goes to whichever window is active when it is sent, so key presses take turns: two
// at once could both land in one window and leave the other unreloaded. A key press that has
// not ended in its turn waits for a window that no window manager activates; stopped, it cannot
// press its key later into whatever window is active then.
void reload_windows(const std::string& display, const std::string& xauthority) {
  std::vector<std::string> env_text = window_environment(display, xauthority);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  std::vector<std::string> windows;
  if (!find_windows(env.data(), windows)) return;
  my_zlog_debug("刷新成功");
  for (const std::string& window : windows) {
    char command[128];
    snprintf(command, sizeof command, "xdotool windowactivate --sync %s key Ctrl+r", window.c_str());
    int64_t deadline_ms = monotonic_ms() + kKeyPressTurnMs;
    pid_t pid = start_key_press(command, env.data());
    if (pid < 0 || ended_by(pid, deadline_ms)) continue;
    my_zlog_info("key press %d not done after %d ms, stopped: %s", static_cast<int>(pid), kKeyPressTurnMs, command);
    kill(-pid, SIGKILL);
    reap(pid);
  }
}

// A reload with the settings it uses, taken when it was asked for: the reload thread never
// reads the settings themselves, which the process may replace or destroy meanwhile.
struct Reload {
  std::string display, xauthority;
};

void run_reload(Reload& r) { reload_windows(r.display, r.xauthority); }

// One reload runs on the reload thread and one more may wait. A request made while one waits is
// merged into it: it starts after all of them, so it serves them all.
WorkerThread<Reload>& reloads() {
  // Never destroyed: the reload thread waits on it until the process ends.
  static auto* r = new WorkerThread<Reload>(run_reload, 1);
  return *r;
}

}  // namespace

int opencamsh() {
  std::string page = g_settings.camera_url + "?dev=" + TOPIC3;

  Account account;
  if (!look_up(g_settings.desktop_user, account)) return 0;
  uid_t self = geteuid();
  if (self != account.uid && self != 0) {
    my_zlog_error("cannot start the browser as %s: this program runs as %s, neither root nor %s",
                  account.name.c_str(), user_name_of(self).c_str(), account.name.c_str());
    return 0;
  }
  log_browser_end(run_browser(account, self != account.uid, page));

  snprintf(gwebcam, sizeof gwebcam, "as %s: %s %s %s", account.name.c_str(),
           g_settings.browser.c_str(), kMediaFlag, page.c_str());
  my_zlog_debug("%s", gwebcam);
  my_zlog_debug("open cam");
  return 0;
}

void refresh_cam() {
  WorkerThread<Reload>& r = reloads();
  if (int error = r.start()) {
    my_zlog_error("cannot start the camera reloads: %s", strerror(error));
    return;
  }
  if (r.post(Reload{g_settings.display, g_settings.xauthority}) == WorkerThread<Reload>::Posted::kFull)
    my_zlog_debug("a camera reload is already waiting; request merged into it");
}

bool refresh_cam_pending() { return reloads().busy(); }
