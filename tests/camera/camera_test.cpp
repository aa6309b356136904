#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <set>
#include <thread>

#include "camera/opensh.h"
#include "camera_fixture.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

constexpr char kId[] = "AB0202CDEFGHIJ";
constexpr char kMediaFlag[] = "--use-fake-ui-for-media-stream";
constexpr char kMerged[] = "a camera reload is already waiting; request merged into it";

#define SKIP_WITHOUT(with_browser)                                                        \
  do {                                                                                    \
    std::string missing = support::camera_programs_missing(with_browser);                 \
    if (!missing.empty()) GTEST_SKIP() << "camera tests need programs not found: " << missing; \
  } while (0)

class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(logs.path());
  }
  void TearDown() override {
    // A reload left running would read the next test's settings.
    EXPECT_TRUE(support::wait_until([] { return !refresh_cam_pending(); }, 30s));
    my_log_close();
  }
  bool logged(const std::string& level, const std::string& message) const {
    return support::log_has(logs.path(), level, message);
  }
  int logged_count(const std::string& level, const std::string& message) const {
    return support::log_count(logs.path(), level, message);
  }
  // Index of the first log line ending in "[LEVEL] message", or -1.
  int log_index(const std::string& level, const std::string& message) const {
    std::string tail = "[" + level + "] " + message;
    std::vector<std::string> lines = support::log_lines(logs.path());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].size() >= tail.size() && lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
        return static_cast<int>(i);
    }
    return -1;
  }
  bool error_naming(const std::vector<std::string>& names) const {
    for (const std::string& line : support::log_lines(logs.path())) {
      if (line.find("[ERROR] ") == std::string::npos) continue;
      bool all = true;
      for (const std::string& n : names) all = all && line.find(n) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  support::TempDir logs;
};

// opencamsh blocks while the browser runs, so it gets a thread of its own, as on the unit, with
// the stop signals blocked as the program blocks them in every thread.
class BrowserThread {
 public:
  explicit BrowserThread(const support::CameraDesk& desk)
      : desk_(desk), thread_([this] {
          sigset_t stop;
          sigemptyset(&stop);
          for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
          pthread_sigmask(SIG_BLOCK, &stop, nullptr);
          result_ = opencamsh();
          done_ = true;
        }) {}
  ~BrowserThread() {
    desk_.end_browser();
    // Never detached: the thread writes into this object as it ends.
    if (!support::wait_until([&] { return done_.load(); }, 30s)) {
      ADD_FAILURE() << "the browser did not end within 30 s of being told to";
      desk_.end_browser();
    }
    thread_.join();
  }
  bool done() const { return done_; }
  int result() const { return result_; }

 private:
  const support::CameraDesk& desk_;
  std::atomic<bool> done_{false};
  std::atomic<int> result_{-1};
  std::thread thread_;
};

// The first launch of the wrapper, the one opencamsh made.
const support::Launch* launch_with(const std::vector<support::Launch>& launches, const std::string& arg) {
  for (const support::Launch& l : launches) {
    for (const std::string& a : l.args) {
      if (a == arg) return &l;
    }
  }
  return nullptr;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : path;
}

// Key-press children still there, finished (zombie) or not.
std::set<std::string> key_press_children() {
  std::set<std::string> out;
  for (const auto& [pid, comm] : support::children_of(getpid())) {
    if (comm == "sh" || comm == "xdotool") out.insert(comm + " " + std::to_string(pid));
  }
  return out;
}

// Our standard output (or error) into a file that can be read while the reloads write to it.
class OutputToFile {
 public:
  OutputToFile(std::string path, int fd = STDOUT_FILENO) : path_(std::move(path)), fd_(fd) {
    fflush(nullptr);
    saved_ = dup(fd_);
    int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd_);
    close(file);
  }
  ~OutputToFile() {
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
  }
  std::string text() const { return support::read_file(path_); }

 private:
  std::string path_;
  int fd_, saved_;
};

// What `uid` owns directly in /tmp, but for the directory `except`.
std::set<std::string> tmp_entries_of(uid_t uid, const std::string& except) {
  std::set<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> tmp(opendir("/tmp"), &closedir);
  while (dirent* e = tmp ? readdir(tmp.get()) : nullptr) {
    std::string path = std::string("/tmp/") + e->d_name;
    struct stat st {};
    if (path != except && lstat(path.c_str(), &st) == 0 && st.st_uid == uid) out.insert(path);
  }
  return out;
}

int thread_count() {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), &closedir);
  while (dirent* e = tasks ? readdir(tasks.get()) : nullptr) n += e->d_name[0] != '.';
  return n;
}

std::string program_on_path(const std::string& name) {
  std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

// xdotool behind a gate, first on our PATH: each start notes its display, X authority and
// arguments, then waits for the gate to open before the real xdotool runs. A reload held at
// its window search stays running for as long as the test needs.
class GatedXdotool {
 public:
  GatedXdotool() : real_(program_on_path("xdotool")), path_(getenv("PATH") ? getenv("PATH") : "") {
    mkdir(dir_.file("bin").c_str(), 0755);
    support::write_file(dir_.file("bin/xdotool"),
                        "#!/bin/sh\n"
                        "echo \"$DISPLAY $XAUTHORITY $*\" >> " + dir_.file("starts") + "\n"
                        "while [ ! -e " + dir_.file("open") + " ]; do sleep 0.02; done\n"
                        "exec " + real_ + " \"$@\"\n");
    chmod(dir_.file("bin/xdotool").c_str(), 0755);
    setenv("PATH", (dir_.file("bin") + ":" + path_).c_str(), 1);
  }
  ~GatedXdotool() {
    open();
    support::wait_until([] { return !refresh_cam_pending(); }, 30s);
    setenv("PATH", path_.c_str(), 1);
  }
  void open() const { support::write_file(dir_.file("open"), ""); }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::istringstream lines(support::exists(dir_.file("starts")) ? support::read_file(dir_.file("starts")) : "");
    for (std::string l; std::getline(lines, l);) out.push_back(l);
    return out;
  }

 private:
  support::TempDir dir_;
  std::string real_, path_;
};

// Key presses announced per window; lines of any other form under "".
std::map<std::string, int> key_presses(const std::string& out) {
  static const std::regex line("Executing in child process: xdotool windowactivate --sync ([0-9]+) key Ctrl\\+r");
  std::map<std::string, int> pressed;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ++pressed[std::regex_match(l, m, line) ? m[1].str() : ""];
  }
  return pressed;
}

TEST_F(Camera, OpensThePageAsTheDesktopUserWithItsLoginEnvironment) {
  SKIP_WITHOUT(true);
  support::CameraDesk desk;
  desk.use_in_settings();
  topics_name(kId);
  const std::string page = desk.page().url() + "?dev=" + kId;
  // Left by an earlier test user who had the same user id.
  const std::set<std::string> earlier_in_tmp = tmp_entries_of(desk.user().uid(), desk.user().dir());
  // What the browser must not inherit: our environment, a descriptor, an ignored signal.
  setenv("RCUNIT_CAMERA_TEST_PRIVATE", "ours", 1);
  int open_fd = open(logs.file("private").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(dup2(open_fd, 200), 200);
  signal(SIGPIPE, SIG_IGN);

  BrowserThread browser(desk);
  ASSERT_TRUE(support::wait_until([&] { return desk.page().count(std::string("/?dev=") + kId) == 1; }, 60s))
      << "page requests: " << testing::PrintToString(desk.page().requests());
  EXPECT_FALSE(browser.done()) << "opencamsh must wait for the browser";
  EXPECT_FALSE(logged("DEBUG", "open cam"));

  std::vector<support::Launch> launches = desk.launches();
  ASSERT_EQ(launches.size(), 1u);
  const support::Launch& l = launches[0];
  EXPECT_EQ(l.args, (std::vector<std::string>{kMediaFlag, page}));
  EXPECT_EQ(l.user, desk.user().name());
  EXPECT_EQ(l.cwd, real_path(desk.user().home()));
  std::map<std::string, std::string> env = l.env;
  env.erase("PWD");  // the wrapper's shell sets it
  EXPECT_EQ(env["HOME"], desk.user().home());
  EXPECT_EQ(env["USER"], desk.user().name());
  EXPECT_EQ(env["LOGNAME"], desk.user().name());
  EXPECT_EQ(env["SHELL"], desk.user().shell());
  EXPECT_EQ(env["DISPLAY"], desk.display().name());
  EXPECT_EQ(env["XAUTHORITY"], desk.xauthority());
  EXPECT_NE(env["PATH"].find("/usr/bin"), std::string::npos) << env["PATH"];
  std::set<std::string> keys;
  for (const auto& [k, v] : env) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"HOME", "USER", "LOGNAME", "SHELL", "PATH", "DISPLAY", "XAUTHORITY"}));
  EXPECT_EQ(l.sig_blocked, "0000000000000000");
  // Signals 32 and 33 belong to the C library's threads; no program can reset them through it.
  uint64_t ignored = std::stoull(l.sig_ignored, nullptr, 16) & ~((1ull << 31) | (1ull << 32));
  EXPECT_EQ(ignored, 0u) << l.sig_ignored;
  EXPECT_EQ(std::count(l.fds.begin(), l.fds.end(), 200), 0) << "our descriptor reached the browser";
  // What the browser keeps in its temporary directory lies in the test's, not in /tmp.
  EXPECT_TRUE(support::wait_until([&] {
    std::unique_ptr<DIR, int (*)(DIR*)> tmp(opendir(desk.tmp().c_str()), &closedir);
    while (dirent* e = tmp ? readdir(tmp.get()) : nullptr) {
      if (std::string(e->d_name).find("org.chromium.Chromium.") != std::string::npos) return true;
    }
    return false;
  }, 30s)) << desk.tmp();

  ASSERT_TRUE(desk.end_browser());
  ASSERT_TRUE(support::wait_until([&] { return browser.done(); }, 30s));
  EXPECT_EQ(browser.result(), 0);
  std::string line = "as " + desk.user().name() + ": " + desk.wrapper() + " " + kMediaFlag + " " + page;
  EXPECT_EQ(std::string(gwebcam), line);
  int launch_line = log_index("DEBUG", line), open_cam = log_index("DEBUG", "open cam");
  EXPECT_GE(launch_line, 0);
  EXPECT_GT(open_cam, launch_line);
  if (desk.user().made()) {
    std::set<std::string> left = tmp_entries_of(desk.user().uid(), desk.user().dir());
    for (const std::string& e : earlier_in_tmp) left.erase(e);
    EXPECT_EQ(left, std::set<std::string>{}) << "the browser wrote to /tmp";
  }
  close(open_fd);
  close(200);
}

TEST_F(Camera, AnIdWithShellCharactersReachesThePageUnchanged) {
  SKIP_WITHOUT(true);
  const std::string id = "a\"b;c d'e$(x)";
  support::CameraDesk desk;
  desk.use_in_settings();
  topics_name(id.c_str());

  BrowserThread browser(desk);
  ASSERT_TRUE(support::wait_until([&] { return !desk.page().requests().empty(); }, 60s));
  EXPECT_EQ(support::percent_decode(desk.page().requests()[0]), "/?dev=" + id);
  std::vector<support::Launch> launches = desk.launches();
  const support::Launch* l = launch_with(launches, kMediaFlag);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->args, (std::vector<std::string>{kMediaFlag, desk.page().url() + "?dev=" + id}));
}

TEST_F(Camera, RefreshReloadsEveryWindowOnTheSettingsDisplayAndLeavesNoChildBehind) {
  SKIP_WITHOUT(true);
  support::CameraDesk desk;
  desk.use_in_settings();
  topics_name(kId);
  const support::CameraPage& page = desk.page();
  const std::string first = std::string("/?dev=") + kId, second = first + "&window=2";

  BrowserThread browser(desk);
  ASSERT_TRUE(support::wait_until([&] { return page.count(first) == 1; }, 60s));
  ASSERT_TRUE(desk.open_window(page.url() + second.substr(1)));
  ASSERT_TRUE(support::wait_until([&] { return page.count(second) == 1; }, 60s));
  // xdotool's search dies when a window goes away under it; wait for the windows to settle.
  std::vector<std::string> windows;
  ASSERT_TRUE(support::wait_until([&] {
    std::vector<std::string> before = windows;
    windows = desk.display().windows();
    return windows.size() >= 2 && windows == before;
  }, 30s, 200ms)) << testing::PrintToString(windows);

  // The process names another desktop than the settings: the reload goes to the browser's.
  support::XDisplay other(logs.file("other-xauthority"));
  setenv("DISPLAY", other.name().c_str(), 1);
  setenv("XAUTHORITY", other.xauthority().c_str(), 1);
  // Test failures go to the standard output too: nothing is checked until it is back.
  auto out = std::make_unique<OutputToFile>(logs.file("stdout"));
  refresh_cam();
  bool reloaded = support::wait_until([&] { return page.count(first) >= 2 && page.count(second) >= 2; }, 30s);
  std::vector<std::string> after_one = page.requests();
  // Two more at once: one of them may be merged into the other, and the key presses of two
  // reloads never meet.
  refresh_cam();
  refresh_cam();
  const int runs = 3 - logged_count("DEBUG", kMerged);
  // One announced key press per window and reload; the browser may have made more hidden
  // windows meanwhile. Every key press ends or is stopped, and is reaped.
  auto all_pressed = [&] {
    std::map<std::string, int> pressed = key_presses(out->text());
    for (const std::string& w : windows) {
      if (pressed[w] < runs) return false;
    }
    return true;
  };
  bool collected = support::wait_until(
      [&] { return all_pressed() && key_press_children().empty() && !refresh_cam_pending(); }, 60s);
  bool reloaded_again =
      support::wait_until([&] { return page.count(first) >= 1 + runs && page.count(second) >= 1 + runs; }, 30s);
  std::string text = out->text();
  out.reset();

  EXPECT_EQ(std::string(getenv("DISPLAY")), other.name()) << "the process's environment is left alone";
  EXPECT_EQ(std::string(getenv("XAUTHORITY")), other.xauthority());
  EXPECT_TRUE(reloaded) << "page requests: " << testing::PrintToString(after_one);
  EXPECT_GE(runs, 2);
  EXPECT_TRUE(collected) << text << testing::PrintToString(key_press_children());
  EXPECT_TRUE(reloaded_again) << "page requests: " << testing::PrintToString(page.requests());
  EXPECT_EQ(page.count(first), 1 + runs);
  EXPECT_EQ(page.count(second), 1 + runs);
  std::map<std::string, int> pressed = key_presses(text);
  for (const std::string& w : windows) EXPECT_EQ(pressed[w], runs) << "window " << w;
  EXPECT_EQ(pressed.count(""), 0u) << text;
  EXPECT_EQ(logged_count("DEBUG", "刷新成功"), runs);
  EXPECT_TRUE(other.windows().empty());
}

TEST_F(Camera, RefreshWithoutABrowserWindowOnlyLogs) {
  SKIP_WITHOUT(false);
  support::CameraDesk desk;
  desk.use_in_settings();
  unsetenv("DISPLAY");  // as at boot: the settings name the display

  testing::internal::CaptureStdout();
  refresh_cam();
  bool done = support::wait_until([&] { return logged_count("DEBUG", "刷新成功") == 1 && !refresh_cam_pending(); }, 30s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(done);
  EXPECT_TRUE(key_press_children().empty());
}

// The caller never waits for a reload, and a flood of requests costs at most the reload that
// runs and one more, on one thread.
TEST_F(Camera, AFloodOfRefreshesIsMergedWhileAReloadRuns) {
  SKIP_WITHOUT(false);
  support::CameraDesk desk;
  desk.use_in_settings();
  unsetenv("DISPLAY");
  unsetenv("XAUTHORITY");
  GatedXdotool xdotool;
  // Requests from a thread of their own: the search is held at the gate, so a request that
  // waited for a reload would not return until the gate opens.
  auto request = [&](int count) {
    std::atomic<int> returned{0};
    std::thread caller([&] {
      for (int i = 0; i < count; ++i) {
        refresh_cam();
        ++returned;
      }
    });
    bool all = support::wait_until([&] { return returned == count; }, 60s);
    if (!all) xdotool.open();
    caller.join();
    return all;
  };

  ASSERT_TRUE(request(1)) << "the request waited for its reload";
  ASSERT_TRUE(support::wait_until([&] { return xdotool.starts().size() == 1; }, 30s));
  const int threads_running = thread_count();
  constexpr int kRequests = 2000;
  bool all_returned = request(kRequests);
  const int threads_after = thread_count();
  const int merged = logged_count("DEBUG", kMerged);

  xdotool.open();
  bool settled = support::wait_until([&] { return !refresh_cam_pending(); }, 60s);
  const size_t reloads = xdotool.starts().size();
  refresh_cam();  // after the last reload has ended
  bool ran_again =
      support::wait_until([&] { return xdotool.starts().size() == reloads + 1 && !refresh_cam_pending(); }, 30s);

  EXPECT_TRUE(all_returned) << "requests waited for the reload that ran";
  // Counted while the first reload runs, so that the sanitizers' own threads are there already.
  EXPECT_LE(threads_after, threads_running);
  EXPECT_EQ(merged, kRequests - 1);
  EXPECT_TRUE(settled);
  EXPECT_EQ(reloads, 2u) << "the reload that ran and the one that waited";
  EXPECT_TRUE(ran_again);
  EXPECT_EQ(logged_count("DEBUG", "刷新成功"), 3);
  const std::string search = desk.display().name() + " " + desk.xauthority() + " search --class chromium-browser";
  for (const std::string& start : xdotool.starts()) EXPECT_EQ(start, search);
}

TEST_F(Camera, RefreshReportsAWindowSearchThatCannotStart) {
  g_settings.display = ":99999";  // no desktop: nothing of this machine is reloaded
  // The reload thread first, while it can start as usual.
  refresh_cam();
  ASSERT_TRUE(support::wait_until([&] { return logged_count("DEBUG", "刷新成功") == 1 && !refresh_cam_pending(); }, 30s));

  OutputToFile err(logs.file("stderr"), STDERR_FILENO);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor left for the search's pipe; nothing here opens a file until the limit is back.
  int lowest_free = dup(0);
  close(lowest_free);
  rlimit limit{static_cast<rlim_t>(lowest_free), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  refresh_cam();
  bool ended = support::wait_until([] { return !refresh_cam_pending(); }, 30s);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(ended);
  EXPECT_EQ(err.text(), "Failed to execute search command: Too many open files\n");
  EXPECT_EQ(logged_count("DEBUG", "刷新成功"), 1);
  // The reloads go on after a search that could not start.
  refresh_cam();
  EXPECT_TRUE(support::wait_until([&] { return logged_count("DEBUG", "刷新成功") == 2 && !refresh_cam_pending(); }, 30s));
}

// Cases in which opencamsh must start nothing: it logs why and returns at once.
struct Refusal {
  const char* name;
  bool as_desktop_user;  // run as the test's desktop user, who is not root
  const char* desktop_user;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CameraRefusal : public Camera, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CameraRefusal, StartsNoBrowserAndSaysWhy) {
  const Refusal& r = GetParam();
  support::CameraDesk desk(false);
  desk.use_in_settings();
  g_settings.desktop_user = r.desktop_user;
  topics_name(kId);
  passwd* other = getpwnam(r.desktop_user);
  std::string self = desk.user().name();
  if (r.as_desktop_user && (!other || other->pw_uid == desk.user().uid()))
    GTEST_SKIP() << "needs a user " << r.desktop_user << " other than " << self;

  pid_t pid = fork();
  if (pid == 0) {
    if (r.as_desktop_user && !desk.user().become()) _exit(3);
    int result = opencamsh();
    my_log_close();
    _exit(result == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_TRUE(support::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (r.as_desktop_user) {
    EXPECT_TRUE(error_naming({self, r.desktop_user})) << testing::PrintToString(support::log_lines(logs.path()));
  } else {
    EXPECT_TRUE(error_naming({r.desktop_user})) << testing::PrintToString(support::log_lines(logs.path()));
  }
  EXPECT_TRUE(desk.launches().empty());
  EXPECT_FALSE(logged("DEBUG", "open cam"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraRefusal,
                         ::testing::Values(Refusal{"UnknownDesktopUser", false, "rcunit-no-such-user"},
                                           Refusal{"NeitherRootNorTheDesktopUser", true, "nobody"}),
                         [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(Camera, ABrowserThatCannotStartIsLoggedAndNotWaitedFor) {
  support::CameraDesk desk(false);
  desk.use_in_settings();
  g_settings.browser = desk.user().dir() + "/no-such-browser";
  topics_name(kId);

  testing::internal::CaptureStderr();
  EXPECT_EQ(opencamsh(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "cannot start " + g_settings.browser + ": No such file or directory\n");
  EXPECT_TRUE(logged("WARN", "the browser ended with exit status 127"));
  std::string page = desk.page().url() + "?dev=" + kId;
  EXPECT_TRUE(logged("DEBUG", "as " + desk.user().name() + ": " + g_settings.browser + " " + kMediaFlag + " " + page));
  EXPECT_TRUE(logged("DEBUG", "open cam"));
}

}  // namespace
