/*
 * Holds the process-wide log behind one shared handle and carries each call to its outputs.
 * logprject_Init reads the configuration, opens every output and only then publishes the handle;
 * my_log_close takes it away again. In between, emit copies the handle, formats the message once,
 * renders it for each rule that takes the level and passes the finished text to spdlog. Where no
 * configuration file exists yet, logconf_create writes the default one, so it belongs before
 * logprject_Init.
 */
#include "logging/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/clock.h"
#include "base/counters.h"
#include "base/durable.h"
#include "logging/faults.h"
#include "logging/file_sink.h"
#include "logging/format.h"
#include "logging/levels.h"
#include "logging/threshold.h"
#include "logging/zlog_conf.h"
#include "settings/settings.h"

using namespace logging;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// 0 means that the setting applies.
uint64_t g_limit_for_tests = 0;

// A rule of the configuration with what it writes to.
struct Output {
  Rule rule;
  std::shared_ptr<spdlog::logger> out;
  // The same sink that out writes to, kept here so that my_log_close can close it.
  std::shared_ptr<DailyFileSink> file;  // null for the console
};

struct Log {
  std::vector<Output> outputs;
};

// Read and replaced only through the atomic shared_ptr functions, since logging threads copy it
// while another thread may store or clear it.
std::shared_ptr<const Log> g_log;  // the handle: null until ready and after closing

// spdlog has no notice level, so it shares info. The text of the line is already rendered by then;
// this level decides when spdlog flushes.
spdlog::level::level_enum spdlog_level(int level) {
  switch (level) {
    case kDebug: return spdlog::level::debug;
    case kInfo:
    case kNotice: return spdlog::level::info;
    case kWarn: return spdlog::level::warn;
    case kError: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

uint64_t size_limit() {
  return g_limit_for_tests ? g_limit_for_tests : static_cast<uint64_t>(g_settings.log_max_mb) * kMiB;
}

using FileSinks = std::map<std::string, std::shared_ptr<DailyFileSink>>;

// The sink of a file rule, opened at its first rule: rules that name one file share its
// writer, so that their lines keep their order. Null when the file cannot be opened.
std::shared_ptr<DailyFileSink> file_sink(const Rule& rule, mode_t perms, FileSinks& files) {
  // A reference into the map, so assigning file below also records the sink for later rules. The
  // first rule for a path settles its kept days and the format of its notices.
  std::shared_ptr<DailyFileSink>& file = files[rule.output];
  if (file) return file;
  if (create_log_dir_if_not_exist(rule.output.c_str()) != 0) return nullptr;
  Format format = rule.format;
  bool ours = rule.ours;
  char op = rule.op;
  int rule_level = rule.level;
  // Captures copies rather than the rule, because the sink keeps this function after the
  // configuration that held the rule is gone. It returns an empty string when the rule does not
  // take the level.
  auto notice = [format, ours, op, rule_level](int level, const std::string& text) {
    std::string rendered;
    if (ours && selects(op, rule_level, level))
      render(format, Event{level, "my_log_writer", __LINE__, text, std::chrono::system_clock::now()}, rendered);
    return rendered;
  };
  file = std::make_shared<DailyFileSink>(rule.output, rule.keep_days, perms, size_limit(), notice);
  if (!file->open_now()) file.reset();
  return file;
}

bool open_output(const Rule& rule, mode_t perms, FileSinks& files, Output& o) {
  o.rule = rule;
  if (rule.output == ">stdout") {
    o.out = std::make_shared<spdlog::logger>("my_log", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else if (rule.output == ">stderr") {
    o.out = std::make_shared<spdlog::logger>("my_log", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    o.file = file_sink(rule, perms, files);
    if (!o.file) return false;
    o.out = std::make_shared<spdlog::logger>("my_log", o.file);
  }
  // The rule's format has already rendered the whole line, including any %n. The pattern is
  // therefore the bare message, and the empty end-of-line string keeps spdlog from adding a second
  // newline.
  o.out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  // Lets everything through: emit has already chosen by rule and threshold, and a second filter
  // here could drop lines.
  o.out->set_level(spdlog::level::trace);
  // Makes a call at warn or above flush its output before it returns.
  o.out->flush_on(spdlog::level::warn);
  return true;
}

// The log the configuration at `path` describes, its files open; null when it is refused.
std::shared_ptr<Log> open_log(const std::string& path) {
  ZlogConf conf;
  if (!read_zlog_conf(path, conf)) return nullptr;
  auto log = std::make_shared<Log>();
  FileSinks files;
  for (const Rule& rule : conf.rules) {
    Output o;
    // One output that fails refuses the whole configuration; the outputs opened so far are
    // released with log.
    if (!open_output(rule, conf.perms, files, o)) return nullptr;
    log->outputs.push_back(std::move(o));
  }
  return log;
}

void emit(int level, const char* func, int line, const char* format, va_list args) {
  // This copy keeps the outputs alive until the call ends, even if my_log_close clears the handle
  // meanwhile.
  std::shared_ptr<const Log> log = std::atomic_load(&g_log);
  if (!log) return;
  char stack[1024];
  va_list copy;
  // The first vsnprintf uses up the list it is given, and a long message needs the arguments a
  // second time.
  va_copy(copy, args);
  int n = vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string heap;
  std::string_view message(stack, static_cast<size_t>(n));
  // n leaves out the terminating zero: 1023 characters still fit the stack buffer, 1024 do not.
  if (static_cast<size_t>(n) >= sizeof stack) {
    // One byte more for the zero that vsnprintf writes, dropped again by the resize after it.
    heap.resize(n + 1);
    vsnprintf(&heap[0], n + 1, format, args);
    heap.resize(n);
    message = heap;
  }
  Event e{level, func, line, message, std::chrono::system_clock::now()};
  // One buffer per thread, so that a line costs no allocation.
  thread_local std::string text;
  // Read once per call, so that all rules judge this line by the same threshold.
  int threshold = log_threshold_at(monotonic_ms());
  bool written = false;
  for (const Output& o : log->outputs) {
    if (!o.rule.ours || !threshold_selects(o.rule.op, o.rule.level, level, threshold)) continue;
    written = true;
    text.clear();
    render(o.rule.format, e, text);
    o.out->log(e.time, spdlog::source_loc{}, spdlog_level(level), spdlog::string_view_t(text.data(), text.size()));
  }
  // Turns the level into an index from 0: debug 20 gives 0, warn 80 gives 3, fatal 120 gives 5. A
  // line that several rules write counts once.
  if (written) count_log_line(level / 20 - 1);
  // Does not depend on written: a warning that no rule selects is noted all the same.
  if (level >= kWarn) faults_note(level, message.data(), message.size(), e.time);
}

}  // namespace

std::string zlog_config_path() { return base_path("zlog.conf"); }
std::string log_file_path() { return base_path("log/log.log"); }

std::string zlog_config_text() {
  return "[global]\n"
         "strict init = true\n"
         "buffer min = 1024\n"
         "buffer max = 2MB\n"
         "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
         "file perms = 600              # 设置文件权限\n"
         "\n"
         "[formats]\n"
         "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
         "\n"
         "[rules]\n"
         "# 日志文件路径，30天轮询，自动创建目录\n"
         "my_log.*    \"" + log_file_path() + "\", 30D; millisecond\n";
}

int logconf_create() {
  std::string path = zlog_config_path();
  // An existing file is left as it is, whatever it contains, and counts as success.
  if (access(path.c_str(), F_OK) == 0) {
    printf("zlog.conf already exists.\n");
    fflush(stdout);
    return 0;
  }
  // Written whole under another name and synced before it takes the real one: a full disk or a
  // crash leaves no zlog.conf rather than a cut one, and the next start writes it again.
  if (place_file_durably(path, path + ".tmp", zlog_config_text(), true, "zlog", nullptr) != 0) {
    perror("Failed to create zlog.conf");
    return 1;
  }
  printf("zlog.conf has been created.\n");
  fflush(stdout);
  return 0;
}

int create_log_dir_if_not_exist(const char* path) {
  char buffer[256] = {0};
  size_t len = strlen(path);
  // The longest path is 255 characters, which leaves the last byte of buffer for the terminating
  // zero.
  if (len >= sizeof buffer) {
    fprintf(stderr, "Failed to create directory: %s\n", path);
    return -1;
  }
  for (size_t i = 0; i < len; ++i) {
    buffer[i] = path[i];
    // At each slash the buffer holds the path up to there: "/a/b/x.log" tries "/", "/a/" and
    // "/a/b/". The part after the last slash is taken as the file name and not created.
    if (path[i] != '/' || i == len - 1) continue;
    struct stat st {};
    if (stat(buffer, &st) != 0 && mkdir(buffer, 0755) != 0) {
      fprintf(stderr, "Failed to create directory: %s\n", buffer);
      return -1;
    }
  }
  return 0;
}

int logprject_Init() {
  if (create_log_dir_if_not_exist(log_file_path().c_str()) != 0) {
    fprintf(stderr, "Failed to create log directory\n");
    return -1;
  }
  std::shared_ptr<Log> log = open_log(zlog_config_path());
  if (!log) {
    fprintf(stderr, "zlog init failed\n");
    return -2;
  }
  // Stored only once every output is open, so a failed call leaves the handle as it was.
  std::atomic_store(&g_log, std::shared_ptr<const Log>(log));
  return 0;
}

void my_log_flush() {
  std::shared_ptr<const Log> log = std::atomic_load(&g_log);
  if (!log) return;
  for (const Output& o : log->outputs) o.out->flush();
}

void my_log_close() {
  // The exchange hands the log to one caller only; a second close finds null and returns.
  std::shared_ptr<const Log> log = std::atomic_exchange(&g_log, std::shared_ptr<const Log>());
  if (!log) return;
  for (const Output& o : log->outputs) {
    // Flush comes first, while the file can still take the waiting lines.
    o.out->flush();
    if (o.file) o.file->close();
  }
}

// Takes effect when a sink is created; files already open keep their limit.
void log_size_limit_for_tests(uint64_t bytes) { g_limit_for_tests = bytes; }

// A macro because a variadic function cannot pass its "..." on. __func__ and __LINE__ expand
// inside the generated function, so %U shows a name such as my_zlog_info and %L the line of the
// macro's use below.
#define RCUNIT_LEVEL_CALL(name, level)        \
  void name(const char* format, ...) {        \
    va_list args;                             \
    va_start(args, format);                   \
    emit(level, __func__, __LINE__, format, args); \
    va_end(args);                             \
  }

RCUNIT_LEVEL_CALL(my_zlog_debug, kDebug)
RCUNIT_LEVEL_CALL(my_zlog_info, kInfo)
RCUNIT_LEVEL_CALL(my_zlog_notice, kNotice)
RCUNIT_LEVEL_CALL(my_zlog_warn, kWarn)
RCUNIT_LEVEL_CALL(my_zlog_error, kError)
RCUNIT_LEVEL_CALL(my_zlog_fatal, kFatal)
