// The log against its disk: when lines reach it, a full disk, a stalled one, a directory that
// refuses renames, and the size limit of the log directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"

using namespace std::chrono_literals;
using support::TempDir;

namespace {

// The local date in the form the log puts into the names of its kept files, so the tests can build
// those names.
std::string day_of(time_t t) {
  char day[16];
  struct tm local {};
  localtime_r(&t, &local);
  strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

// The log's own files in its directory (the live file and the kept ones), name to size.
std::map<std::string, uint64_t> log_files(const std::string& dir) {
  std::map<std::string, uint64_t> files;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened counts as one without log files.
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    // The log may rename or remove a file between readdir and stat; such a file is skipped rather
    // than counted with a false size.
    if (name.rfind("log.log", 0) != 0 || stat((dir + "/" + name).c_str(), &st) != 0) continue;
    files[name] = static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  return files;
}

// Adds up file lengths in bytes, which is what the size limit counts, not the disk blocks in use.
uint64_t total_of(const std::map<std::string, uint64_t>& files) {
  uint64_t total = 0;
  for (const auto& f : files) total += f.second;
  return total;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LogDisk : public ::testing::Test {
 protected:
  // Settings are reset for every test because some tests change them, log_max_mb for one. The base
  // directory needs its trailing slash.
  void SetUp() override { g_settings = Settings{}; g_settings.base_dir = dir.path() + "/"; }
  void TearDown() override {
    my_log_close();
    // Zero ends the test's own limit, so that the log_max_mb setting counts again for the next
    // test.
    log_size_limit_for_tests(0);
  }
  // A failed ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well. The configuration must exist before the log is initialised from it.
  void start() {
    ASSERT_EQ(logconf_create(), 0);
    ASSERT_EQ(logprject_Init(), 0);
  }
  // The live file as it is on disk, nothing flushed first.
  std::string on_disk() const { return support::read_file(dir.file("log/log.log")); }
  // Everything the log's files hold, oldest file first.
  std::string all_files() const {
    std::vector<std::string> names;
    // The map gives the names in sorted order, which puts log.log before the dated files. The
    // callers only count matches in the text, so they do not depend on the order.
    for (const auto& f : log_files(dir.file("log"))) names.push_back(f.first);
    std::string text;
    for (const auto& n : names) text += support::read_file(dir.file("log/" + n));
    return text;
  }
  TempDir dir;
};

TEST_F(LogDisk, WarningsAndWorseAreOnDiskWhenTheCallReturnsWithAllBeforeThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  my_zlog_debug("one");
  my_zlog_info("two");
  my_zlog_warn("three");
  // Read without a flush: the warning alone must have brought itself and the two lines before it
  // to the disk.
  std::string text = on_disk();
  EXPECT_NE(text.find("[DEBUG] one\n"), std::string::npos) << text;
  EXPECT_LT(text.find("[DEBUG] one\n"), text.find("[INFO] two\n"));
  EXPECT_LT(text.find("[INFO] two\n"), text.find("[WARN] three\n"));
  EXPECT_NE(text.find("[WARN] three\n"), std::string::npos);
  for (auto [call, tail] : std::vector<std::pair<void (*)(const char*, ...), std::string>>{
           {my_zlog_error, "[ERROR] four\n"}, {my_zlog_fatal, "[FATAL] four\n"}}) {
    call("four");
    EXPECT_NE(on_disk().find(tail), std::string::npos) << tail;
  }
}

TEST_F(LogDisk, LinesBelowWarnReachTheDiskOnTheirOwnSoon) {
  ASSERT_NO_FATAL_FAILURE(start());
  my_zlog_debug("by itself");
  my_zlog_notice("and its neighbour");
  // Nothing here flushes or warns, so the lines can only arrive through the log's own writing; the
  // test polls for the second one.
  EXPECT_TRUE(support::wait_until([&] { return on_disk().find("[NOTICE] and its neighbour\n") != std::string::npos; }));
  EXPECT_LT(on_disk().find("[DEBUG] by itself"), on_disk().find("[NOTICE] and its neighbour"));
}

TEST_F(LogDisk, FlushAndCloseWriteEveryWaitingLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 100; ++i) my_zlog_debug("line %d", i);
  my_log_flush();
  EXPECT_EQ(count_of(on_disk(), "[DEBUG] line "), 100);
  for (int i = 100; i < 200; ++i) my_zlog_info("line %d", i);
  my_log_close();
  std::string text = on_disk();
  // Without the level in the pattern, the 100 DEBUG lines and the 100 INFO lines are counted
  // together.
  EXPECT_EQ(count_of(text, "] line "), 200);
  EXPECT_NE(text.find("[INFO] line 199\n"), std::string::npos);
}

TEST_F(LogDisk, EachLineCarriesTheTimeOfItsCall) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Builds the same 23 characters that start a log line, such as 2026-12-21 09:15:02.137. The
  // fields have fixed widths and run from year to millisecond, so comparing the strings compares
  // the times.
  auto stamp = [](std::chrono::system_clock::time_point t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    localtime_r(&secs, &local);
    char text[32];
    size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    snprintf(text + n, sizeof text - n, ".%03ld", ms);
    return std::string(text);
  };
  // Across at least two changes of the second, so that a date kept too long would show.
  std::vector<std::pair<std::string, std::string>> bounds;
  auto begin = std::chrono::steady_clock::now();
  // Any span of 2.2 seconds crosses at least two second boundaries, hence the three distinct
  // seconds expected at the end.
  while (std::chrono::steady_clock::now() - begin < 2200ms) {
    std::string before = stamp(std::chrono::system_clock::now());
    // The message is the index into bounds, which ties each line to the two times taken around its
    // call.
    my_zlog_debug("%zu", bounds.size());
    bounds.emplace_back(before, stamp(std::chrono::system_clock::now()));
    std::this_thread::sleep_for(3ms);
  }
  auto lines = support::log_lines(dir.path());
  ASSERT_EQ(lines.size(), bounds.size());
  std::set<std::string> seconds;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string date = lines[i].substr(0, 23);
    EXPECT_LE(bounds[i].first, date) << i;
    EXPECT_LE(date, bounds[i].second) << i;
    EXPECT_EQ(lines[i].substr(23), " [DEBUG] " + std::to_string(i));
    // The first 19 characters are the date and time without the milliseconds.
    seconds.insert(date.substr(0, 19));
  }
  EXPECT_GE(seconds.size(), 3u);
}

// A child forked while lines wait (a test's child, a program that logs before it execs) logs on
// its own, closes without the parent's writer, and never writes the parent's lines again.
TEST_F(LogDisk, AForkedChildLogsAndClosesOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start());
  // DEBUG lines may still wait in memory at the fork, so the child starts with a copy of them that
  // it must not write.
  for (int i = 0; i < 50; ++i) my_zlog_debug("parent %d", i);
  pid_t pid = fork();
  if (pid == 0) {
    my_zlog_info("child says");
    my_zlog_info("child says more");
    // fork copies only the calling thread, so a close that waited for the parent's writer would
    // never return in the child.
    my_log_close();
    // _exit skips the exit handlers and destructors inherited from the test program, which belong
    // to the parent.
    _exit(0);
  }
  int status = -1;
  // Polled with WNOHANG, so a child stuck in its close fails the test instead of hanging it.
  ASSERT_TRUE(support::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  my_zlog_debug("parent again");
  auto lines = support::log_lines(dir.path());
  // 50 lines from the parent, 2 from the child and 1 from the parent afterwards. A waiting line
  // written by both processes would raise the count.
  EXPECT_EQ(lines.size(), 53u);
  // Each count can only be 1 if the whole message is compared, since "parent 1" is also the
  // beginning of "parent 10".
  for (int i = 0; i < 50; ++i) EXPECT_EQ(support::log_count(dir.path(), "DEBUG", "parent " + std::to_string(i)), 1);
  EXPECT_EQ(support::log_count(dir.path(), "INFO", "child says"), 1);
  EXPECT_EQ(support::log_count(dir.path(), "INFO", "child says more"), 1);
  EXPECT_EQ(support::log_count(dir.path(), "DEBUG", "parent again"), 1);
}

// The log on a pipe that nobody reads for a while: the disk has stalled.
TEST_F(LogDisk, AStalledDiskHoldsNoCallBelowWarnAndLosesNoWarning) {
  ASSERT_EQ(create_log_dir_if_not_exist(dir.file("log/pipe").c_str()), 0);
  std::string pipe = dir.file("log/pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The reading end is opened first, because opening a FIFO for writing blocks until it has a
  // reader. O_NONBLOCK lets this open succeed without a writer and lets later reads return at once
  // when the pipe is empty.
  int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The format leaves out the date, so that the lines read back can be matched whole. With
  // zlog.conf already in place, logconf_create is not called.
  support::write_file(dir.file("zlog.conf"),
                      "[formats]\nplain = \"%V %m%n\"\n[rules]\nmy_log.* \"" + pipe + "\"; plain\n");
  ASSERT_EQ(logprject_Init(), 0);

  // 16 MiB of lines while the pipe holds 64 KiB: every call returns, so nothing waited for the
  // reader, and what memory cannot hold is dropped.
  const int total = 16384;
  // A line is "DEBUG ", five digits, a space, 1000 letters and a line feed: 1013 bytes. 16384 of
  // them make nearly 16 MiB.
  std::string pad(1000, 'x');
  for (int i = 0; i < total; ++i) my_zlog_debug("%05d %s", i, pad.c_str());
  std::atomic<bool> warned{false};
  // A warning returns only once it is written, which needs someone to empty the pipe. This thread
  // does that, so the warning has to be logged from another one.
  std::thread warning([&] {
    my_zlog_warn("after the stall");
    warned = true;
  });

  std::string got;
  // Done when the warning call has returned, a line about dropped lines has arrived and the text
  // ends with a whole line. Each call also appends whatever the pipe holds at that moment.
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, n);
    return warned && got.find(" dropped: ") != std::string::npos && !got.empty() && got.back() == '\n';
  };
  EXPECT_TRUE(support::wait_until(drain, 60s, 1ms));
  warning.join();
  // Picks up anything written between the last poll and the end of the warning's thread.
  drain();
  close(reader);

  std::istringstream in(got);
  int next = 0, dropped = 0, warnings = 0;
  std::regex debug_line(R"(DEBUG (\d{5}) x{1000})");
  std::regex dropped_line(R"(WARN log: (\d+) lines below WARN dropped: .*/log/pipe could not be written fast enough)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, debug_line)) {
      // The numbers must run from 0 without a gap, so the lines that were kept are the first ones
      // and those dropped all come after them.
      ASSERT_EQ(std::stoi(m[1]), next) << "lines out of order or lost in between";
      ++next;
    } else if (std::regex_match(line, m, dropped_line)) {
      // The drops may be reported in more than one line, so the counts are added up.
      dropped += std::stoi(m[1]);
    } else {
      ASSERT_EQ(line, "WARN after the stall");
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(next, 0);
  // Each DEBUG line was either written or counted as dropped; none may vanish silently.
  EXPECT_EQ(next + dropped, total);
}

// A full disk (a small tmpfs) while zlog.conf is written: that start fails and leaves nothing,
// and a start with room writes it whole.
TEST(LogConfiguration, AFullDiskLeavesNoConfigurationAndTheNextStartWritesIt) {
  if (RCUNIT_TESTS_EMULATED) GTEST_SKIP() << "the program cannot be started under emulation";
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  std::string base = dir.file("disk");
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0) << strerror(errno);
  // Unmounts on each way out, a failed ASSERT included. It is declared after dir, so it runs
  // before the temporary directory goes. MNT_DETACH works even while a file there is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{base};

  int filler = open((base + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'f');
  // Writes 4 KiB blocks until the 64 KiB are used up. The check after it reads errno before close
  // could change it.
  while (write(filler, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  close(filler);

  auto full = support::run_unit(base, {});
  ASSERT_TRUE(WIFEXITED(full.status)) << full.status;
  EXPECT_EQ(WEXITSTATUS(full.status), 1);
  // Only the first line is compared. Without any line feed, npos + 1 wraps to 0 and the empty
  // string fails the comparison.
  EXPECT_EQ(full.err.substr(0, full.err.find('\n') + 1), "Failed to create zlog.conf: No space left on device\n");
  EXPECT_NE(full.err.find("RCUNIT_BASE_DIR"), std::string::npos) << full.err;
  EXPECT_FALSE(support::exists(base + "/zlog.conf"));
  // The temporary file must be gone too, or a failed start would leave its half-written text
  // behind.
  EXPECT_FALSE(support::exists(base + "/zlog.conf.tmp"));

  ASSERT_EQ(unlink((base + "/filler").c_str()), 0);
  {
    support::Unit unit(base, {});
    // Without an ID file it waits in its start-up, its log open (the warning is written at once;
    // the file alone may exist before the log takes lines).
    ASSERT_TRUE(support::wait_until([&] { return support::log_has(base, "WARN", "未找到任何备份文件"); }, 30s))
        << unit.err();
    unit.signal(SIGTERM);
    int status = unit.wait(20s);
    // The program must die from the signal itself, so that its parent sees SIGTERM and not an
    // ordinary exit status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(unit.out(), "zlog.conf has been created.\n");
  }
  // zlog_config_text takes no arguments, so this process needs the same base directory as the
  // started program before the two texts can be compared.
  g_settings.base_dir = base + "/";
  EXPECT_EQ(support::read_file(base + "/zlog.conf"), zlog_config_text());
  EXPECT_FALSE(support::exists(base + "/zlog.conf.tmp"));
  EXPECT_NE(support::read_file(base + "/log/log.log").find("[WARN] received Terminated"), std::string::npos);
}

struct RefusedStart {
  std::map<std::string, std::string> env;
  std::string zlog_conf;  // empty: the program writes its own
  int status;
  // The whole first line of standard error, its line feed included.
  std::string err;
};

void PrintTo(const RefusedStart& c, std::ostream* os) {
  // The rows have no names, so a failure shows the environment and the configuration, the latter
  // quoted with its line feeds escaped.
  for (const auto& [k, v] : c.env) *os << k << "=" << v << " ";
  *os << testing::PrintToString(c.zlog_conf);
}

class RefusedStarts : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(RefusedStarts, EndWithTheirStatusAndSayWhy) {
  if (RCUNIT_TESTS_EMULATED) GTEST_SKIP() << "the program cannot be started under emulation";
  TempDir dir;
  if (!GetParam().zlog_conf.empty()) support::write_file(dir.file("zlog.conf"), GetParam().zlog_conf);
  auto r = support::run_unit(dir.path() + "/", GetParam().env);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), GetParam().status);
  // The failure's own line first; one of the log's own then says where it looked.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), GetParam().err);
  // In these rows the hint about the base directory belongs to status 2, a log that cannot start.
  // A refused setting ends with 7 and must not print it.
  EXPECT_EQ(r.err.find("RCUNIT_BASE_DIR") != std::string::npos, GetParam().status == 2) << r.err;
}

// The first width does not fit a 32-bit int; the second, 1000000000, does and is refused all the
// same. The sizes lie just outside both ends of 1..1048576, carry a unit or are negative.
INSTANTIATE_TEST_SUITE_P(
    Logs, RefusedStarts,
    ::testing::Values(
        RefusedStart{{}, "[formats]\nf = \"%99999999999V\"\n[rules]\nmy_log.* >stdout; f\n", 2, "zlog init failed\n"},
        RefusedStart{{}, "[formats]\nf = \"%1000000000V%m%n\"\n[rules]\nmy_log.* >stdout; f\n", 2,
                     "zlog init failed\n"},
        RefusedStart{{{"RCUNIT_LOG_MAX_MB", "0"}}, "", 7,
                     "rcunit: RCUNIT_LOG_MAX_MB: log_max_mb: '0' is not a size in whole MiB (1..1048576)\n"},
        RefusedStart{{{"RCUNIT_LOG_MAX_MB", "1048577"}}, "", 7,
                     "rcunit: RCUNIT_LOG_MAX_MB: log_max_mb: '1048577' is not a size in whole MiB (1..1048576)\n"},
        RefusedStart{{{"RCUNIT_LOG_MAX_MB", "200MB"}}, "", 7,
                     "rcunit: RCUNIT_LOG_MAX_MB: log_max_mb: '200MB' is not a size in whole MiB (1..1048576)\n"},
        RefusedStart{{{"RCUNIT_LOG_MAX_MB", "-5"}}, "", 7,
                     "rcunit: RCUNIT_LOG_MAX_MB: log_max_mb: '-5' is not a size in whole MiB (1..1048576)\n"}));

// 16000 bytes in all: the live file is cut at 2000.
constexpr uint64_t kLimit = 16000;

class LogLimit : public LogDisk {
 protected:
  // The base class comes first because it resets the settings. The log directory is created here
  // so that a test can place old files in it before the log starts.
  void SetUp() override {
    LogDisk::SetUp();
    log_size_limit_for_tests(kLimit);
    ASSERT_EQ(create_log_dir_if_not_exist(dir.file("log/log.log").c_str()), 0);
  }
  // Makes a file of exactly size bytes, the last one a line feed. The size must be at least 1,
  // since size - 1 would wrap at 0.
  void old_file(const std::string& name, size_t size) {
    support::write_file(dir.file("log/" + name), std::string(size - 1, 'o') + "\n");
  }
  std::string pad = std::string(60, 'p');
};

TEST_F(LogLimit, TheOldestGoFirstTheNewestStayAndTheLimitHoldsAtEveryLine) {
  // A day's pieces are older than the file that closes the day.
  for (const char* name : {"log.log.2020-01-01", "log.log.2020-01-02.1", "log.log.2020-01-02.2", "log.log.2020-01-02"})
    old_file(name, 3000);
  // The four old files take 12000 of the 16000 bytes, so removals begin early. The 400 lines below
  // add 40800 bytes, enough to push out all four and then some of today's pieces.
  ASSERT_NO_FATAL_FAILURE(start());
  std::string today = day_of(time(nullptr));
  std::vector<std::string> removed;
  auto before = log_files(dir.file("log"));
  bool warned = false;
  const int lines = 400;
  for (int i = 0; i < lines; ++i) {
    my_zlog_info("line %04d %s", i, pad.c_str());
    // Flushed after each line, so the limit is checked on disk at each step and not only at the
    // end.
    my_log_flush();
    auto now = log_files(dir.file("log"));
    ASSERT_LE(total_of(now), kLimit) << "after line " << i;
    // Names that were there after the previous line and are gone now, in the order they went. Two
    // that went at the same line would be recorded in name order.
    for (const auto& f : before)
      if (!now.count(f.first)) removed.push_back(f.first);
    int warnings = count_of(all_files(), "[WARN] log: " + dir.file("log/log.log") +
                                             " and its kept files reached their limit of 16000 bytes (log_max_mb): "
                                             "the oldest are removed from now on\n");
    // At most one rather than exactly one: the file that holds the warning may itself be removed
    // later as the oldest.
    ASSERT_LE(warnings, 1) << "after line " << i;
    if (!removed.empty() && !warned) {
      // Said once, when it first acts.
      EXPECT_EQ(warnings, 1) << "after line " << i;
      warned = true;
    }
    before = now;
  }
  ASSERT_GE(removed.size(), 6u);
  std::vector<std::string> expected = {"log.log.2020-01-01", "log.log.2020-01-02.1", "log.log.2020-01-02.2",
                                       "log.log.2020-01-02"};
  // Once the old files are gone, today's pieces must follow in the order of their numbers,
  // starting with 1.
  for (int piece = 1; expected.size() < removed.size(); ++piece)
    expected.push_back("log.log." + today + "." + std::to_string(piece));
  EXPECT_EQ(removed, expected);

  // What is left is the newest lines, whole and in order, near the limit.
  auto left = log_files(dir.file("log"));
  // Guards against a log that keeps the limit by throwing away far more than it has to.
  EXPECT_GT(total_of(left), kLimit / 2);
  // Sorted by number and not by name, because as text piece 10 would come before piece 9.
  std::vector<std::pair<long, std::string>> pieces;
  for (const auto& f : left) {
    if (f.first == "log.log") continue;
    ASSERT_EQ(f.first.rfind("log.log." + today + ".", 0), 0u) << f.first;
    // "log.log." has 8 characters, the date 10 and the dot 1, so the piece number starts at 19.
    pieces.emplace_back(std::stol(f.first.substr(19)), f.first);
  }
  std::sort(pieces.begin(), pieces.end());
  std::string text;
  for (const auto& p : pieces) text += support::read_file(dir.file("log/" + p.second));
  text += on_disk();
  std::istringstream in(text);
  // -1 means no line seen yet. The earliest lines have been removed, so the first number found
  // sets the start and each later one must follow on.
  int next = -1;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\[INFO\] line (\d{4}) p{60}$)"))) continue;
    int n = std::stoi(m[1]);
    if (next >= 0) {
      ASSERT_EQ(n, next);
    }
    next = n + 1;
  }
  // The last line is number 399, which leaves next at 400; the newest line must not be missing.
  EXPECT_EQ(next, lines);
}

// Watched from outside while lines pour: the log directory on a tmpfs of its own, whose use the
// kernel counts at every step (in whole pages: a few pages per file on top of the bytes).
TEST_F(LogLimit, NeverOverTheLimitWhileLinesPour) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const uint64_t limit = 4 * 1024 * 1024, page = 4096, most_files = 12;
  log_size_limit_for_tests(limit);
  std::string log_dir = dir.file("log");
  ASSERT_EQ(mount("tmpfs", log_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() {
      // TearDown runs only after the test's locals are destroyed, so the log is closed here,
      // before its directory is unmounted.
      my_log_close();
      umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{log_dir};
  // Blocks in use times the block size, for the whole tmpfs. It also sees space held by a file
  // that has been unlinked but is still open, which adding up file sizes would miss.
  auto used = [&] {
    struct statvfs fs {};
    statvfs(log_dir.c_str(), &fs);
    return static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  };
  old_file("log.log.2020-01-01", 3 * 1024 * 1024);
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<bool> done{false};
  // Only the watching thread writes this until it is joined, and the test reads it afterwards, so
  // it need not be atomic.
  uint64_t most = 0;
  std::thread watch([&] {
    while (!done) most = std::max(most, used());
  });
  const int lines = 60000;
  // A line here takes 104 bytes, so 60000 make about 6.2 million, on top of the old 3 MiB file and
  // well over the 4 MiB limit.
  for (int i = 0; i < lines; ++i) my_zlog_debug("line %05d %s", i, pad.c_str());
  my_log_flush();
  done = true;
  watch.join();
  // One more sample after the join, as the thread may have stopped before the last write showed.
  most = std::max(most, used());
  auto files = log_files(log_dir);
  EXPECT_LE(files.size(), most_files);
  EXPECT_LE(total_of(files), limit);
  // Each file may fill its last page only in part, so one page per file is allowed on top: 12
  // times 4096 is 49152 bytes.
  EXPECT_LE(most, limit + most_files * page);
  EXPECT_GT(total_of(files), limit / 2);
  EXPECT_FALSE(files.count("log.log.2020-01-01"));
  EXPECT_NE(on_disk().find("[DEBUG] line 59999 " + pad + "\n"), std::string::npos);
}

TEST_F(LogLimit, ALiveLogOverTheLimitAtStartIsTrimmedAtTheFirstLine) {
  // More than three times the limit before the log has written anything of its own.
  old_file("log.log", 50000);
  ASSERT_NO_FATAL_FAILURE(start());
  my_zlog_info("fresh");
  my_log_flush();
  EXPECT_LE(total_of(log_files(dir.file("log"))), kLimit);
  EXPECT_TRUE(support::log_has(dir.path(), "INFO", "fresh"));
  EXPECT_EQ(count_of(all_files(), "reached their limit"), 1);
}

TEST_F(LogLimit, TheDaysStayWhenTheyComeFirst) {
  log_size_limit_for_tests(0);  // log_max_mb: far away
  for (int day = 1; day <= 31; ++day) {
    char name[32];
    snprintf(name, sizeof name, "log.log.2020-01-%02d", day);
    old_file(name, 100);
  }
  // The 31st gets a second file, to show that the days are counted and not the files.
  old_file("log.log.2020-01-31.1", 100);
  old_file("log.log", 100);
  time_t yesterday = time(nullptr) - 86400;
  struct utimbuf times {yesterday, yesterday};
  // An old modification time makes the log take the live file as yesterday's and put it away under
  // that date.
  utime(dir.file("log/log.log").c_str(), &times);
  ASSERT_NO_FATAL_FAILURE(start());
  my_zlog_info("today");
  my_log_flush();
  auto left = log_files(dir.file("log"));
  // 30 days: yesterday's and 29 of January (its 31st with both files).
  EXPECT_EQ(left.size(), 1u + 1 + 29 + 1);
  // Yesterday and 3 to 31 January make 30 days, so the 2nd is the newest day that has to go.
  EXPECT_FALSE(left.count("log.log.2020-01-02"));
  EXPECT_TRUE(left.count("log.log.2020-01-03"));
  EXPECT_TRUE(left.count("log.log.2020-01-31.1"));
  EXPECT_TRUE(left.count("log.log." + day_of(yesterday)));
  EXPECT_EQ(count_of(all_files(), "reached their limit"), 0);
}

TEST_F(LogLimit, TheSettingCountsMiB) {
  log_size_limit_for_tests(0);
  g_settings.log_max_mb = 1;
  ASSERT_NO_FATAL_FAILURE(start());
  std::string line(100, 'm');
  // A line takes 133 bytes, so 12000 make 1596000, past the 1048576 of one MiB.
  for (int i = 0; i < 12000; ++i) my_zlog_debug("%s", line.c_str());
  my_log_flush();
  uint64_t total = total_of(log_files(dir.file("log")));
  EXPECT_LE(total, 1048576u);
  EXPECT_GT(total, 1048576u / 2);
  EXPECT_EQ(count_of(all_files(), "reached their limit of 1048576 bytes (log_max_mb)"), 1);
}

// Renames in the log directory fail while it is immutable; writing to the open log does not.
class Immutable {
 public:
  // The flag may be refused by the file system or for lack of privilege. set_ then stays false and
  // the tests skip.
  explicit Immutable(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    // The flags are read first and written back with one bit added, so the others the directory
    // has are kept.
    flags |= FS_IMMUTABLE_FL;
    set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // The flag has to come off again, or the files in the temporary directory could not be removed.
  // As a local of the test, this object is destroyed before the fixture's directory.
  ~Immutable() {
    int flags = 0;
    if (set_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(LogDisk, ARotationThatCannotRenameIsLoggedAndTheLogGoesOn) {
  ASSERT_EQ(create_log_dir_if_not_exist(dir.file("log/log.log").c_str()), 0);
  support::write_file(dir.file("log/log.log"), "yesterday\n");
  time_t yesterday = time(nullptr) - 86400;
  struct utimbuf times {yesterday, yesterday};
  utime(dir.file("log/log.log").c_str(), &times);
  // Frozen only after the live file exists, since an immutable directory takes no new entries.
  // zlog.conf lies outside it, so start can still write that.
  Immutable frozen(dir.file("log"));
  if (!frozen.set()) GTEST_SKIP() << "this file system cannot make a directory immutable";
  ASSERT_NO_FATAL_FAILURE(start());
  my_zlog_info("today");
  my_zlog_info("and more");
  my_log_flush();
  std::string text = on_disk();
  // The old content is still at the front, so the file was neither renamed nor emptied.
  EXPECT_EQ(text.rfind("yesterday\n", 0), 0u) << text;
  // Two lines are logged after the date has changed, but the failed rename is reported only once.
  EXPECT_EQ(count_of(text, "[ERROR] log: cannot rename " + dir.file("log/log.log") + " to " +
                               dir.file("log/log.log." + day_of(yesterday)) + ": Operation not permitted\n"),
            1)
      << text;
  EXPECT_NE(text.find("[INFO] today\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] and more\n"), std::string::npos);
  EXPECT_FALSE(support::exists(dir.file("log/log.log." + day_of(yesterday))));
}

TEST_F(LogLimit, ALiveLogThatCannotBeCutIsEmptiedRatherThanOverTheLimit) {
  // The live file has to exist before the directory is frozen, because it could not be created
  // afterwards.
  support::write_file(dir.file("log/log.log"), "");
  Immutable frozen(dir.file("log"));
  if (!frozen.set()) GTEST_SKIP() << "this file system cannot make a directory immutable";
  ASSERT_NO_FATAL_FAILURE(start());
  // 100 lines of 102 bytes come to 10200, several times the 2000 at which the live file is cut, so
  // the log soon needs a rename it cannot have.
  for (int i = 0; i < 100; ++i) {
    my_zlog_info("line %04d %s", i, pad.c_str());
    my_log_flush();
    ASSERT_LE(total_of(log_files(dir.file("log"))), kLimit) << i;
  }
  std::string text = on_disk();
  EXPECT_NE(text.find("[ERROR] log: " + dir.file("log/log.log") + " emptied to keep the log within its size limit\n"),
            std::string::npos)
      << text;
  // Emptying gives up older lines, but the newest must still be there.
  EXPECT_NE(text.find("[INFO] line 0099 " + pad + "\n"), std::string::npos);
}

}  // namespace
