// The logger configuration language is read as far as our configuration file uses it: sections
// [global], [formats] and [rules]; rules "category.level output[, ND][; format]" with a quoted
// file path or >stdout / >stderr; formats built of %d(...), %ms, %us, %V, %v, %m, %n, %c, %F,
// %L, %U, %p, %t and %% with optional width. Anything else is refused, as a strict init does.
#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "settings/settings.h"

namespace {

enum Level { kDebug = 20, kInfo = 40, kNotice = 60, kWarn = 80, kError = 100, kFatal = 120 };

const std::map<std::string, int>& level_names() {
  static const std::map<std::string, int> names = {
      {"debug", kDebug}, {"info", kInfo},   {"notice", kNotice},
      {"warn", kWarn},   {"error", kError}, {"fatal", kFatal}};
  return names;
}

const char* level_upper(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kNotice: return "NOTICE";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    default: return "FATAL";
  }
}

const char* level_lower(int level) {
  switch (level) {
    case kDebug: return "debug";
    case kInfo: return "info";
    case kNotice: return "notice";
    case kWarn: return "warn";
    case kError: return "error";
    default: return "fatal";
  }
}

// One conversion of a format.
struct Piece {
  char kind;  // 'l' literal, 'd' date, or the conversion letter
  std::string text;
  int width = 0;
  bool left = false;
};
using Format = std::vector<Piece>;

struct Event {
  int level;
  const char* func;
  int line;
  const std::string* message;
  std::chrono::system_clock::time_point time;
};

void append_padded(std::string& out, const std::string& s, const Piece& p) {
  if (static_cast<int>(s.size()) >= p.width) {
    out += s;
  } else if (p.left) {
    out += s;
    out.append(p.width - s.size(), ' ');
  } else {
    out.append(p.width - s.size(), ' ');
    out += s;
  }
}

std::string render_date(const std::string& pattern, std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000;
  char ms_text[8], us_text[8];
  snprintf(ms_text, sizeof ms_text, "%03lld", static_cast<long long>(us / 1000));
  snprintf(us_text, sizeof us_text, "%06lld", static_cast<long long>(us));
  // %ms and %us are the logger's own; strftime would read them as %m and %u.
  std::string p;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "%ms") == 0) {
      p += ms_text;
      i += 2;
    } else if (pattern.compare(i, 3, "%us") == 0) {
      p += us_text;
      i += 2;
    } else {
      p += pattern[i];
    }
  }
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[256];
  size_t n = strftime(buf, sizeof buf, p.c_str(), &local);
  return std::string(buf, n);
}

std::string render(const Format& format, const Event& e) {
  std::string out;
  for (const Piece& p : format) {
    switch (p.kind) {
      case 'l': out += p.text; break;
      case 'd': append_padded(out, render_date(p.text, e.time), p); break;
      case 'V': append_padded(out, level_upper(e.level), p); break;
      case 'v': append_padded(out, level_lower(e.level), p); break;
      case 'm': append_padded(out, *e.message, p); break;
      case 'n': out += '\n'; break;
      case 'c': append_padded(out, "my_log", p); break;
      case 'F': append_padded(out, "log.cpp", p); break;
      case 'L': append_padded(out, std::to_string(e.line), p); break;
      case 'U': append_padded(out, e.func, p); break;
      case 'p': append_padded(out, std::to_string(getpid()), p); break;
      case 't': append_padded(out, std::to_string(static_cast<long>(syscall(SYS_gettid))), p); break;
      case '%': out += '%'; break;
    }
  }
  return out;
}

bool parse_format(const std::string& text, Format& out) {
  out.clear();
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) out.push_back({'l', literal, 0, false});
    literal.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      literal += text[i];
      continue;
    }
    flush_literal();
    Piece p{};
    size_t j = i + 1;
    if (j < text.size() && text[j] == '-') {
      p.left = true;
      ++j;
    }
    while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) p.width = p.width * 10 + (text[j++] - '0');
    if (j >= text.size()) return false;
    char c = text[j];
    if (c == 'd') {
      p.kind = 'd';
      p.text = "%Y-%m-%d %H:%M:%S";
      if (j + 1 < text.size() && text[j + 1] == '(') {
        size_t close = text.find(')', j + 2);
        if (close == std::string::npos) return false;
        p.text = text.substr(j + 2, close - j - 2);
        j = close;
      }
    } else if (std::strchr("VvmncFLUpt%", c)) {
      p.kind = c;
    } else {
      return false;
    }
    out.push_back(p);
    i = j;
  }
  flush_literal();
  return true;
}

// The log file: always named as configured; at the first line of a new day the previous day's
// file is kept as <name>.<YYYY-MM-DD> and only the newest `keep_days` of those are kept.
class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyFileSink(std::string path, int keep_days, mode_t perms)
      : path_(std::move(path)), keep_days_(keep_days), perms_(perms) {}
  ~DailyFileSink() override { close_file(); }

  bool open_now() {
    std::lock_guard<std::mutex> g(mutex_);
    return open_file();
  }
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    close_file();
    closed_ = true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (closed_) return;
    if (keep_days_ > 0) rotate_if_new_day(msg.time);
    if (!file_ && !open_file()) return;
    fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
  }
  void flush_() override {
    if (file_) fflush(file_);
  }

 private:
  static std::string day_of(std::chrono::system_clock::time_point t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    localtime_r(&secs, &local);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
  }

  bool open_file() {
    if (file_) return true;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perms_);
    if (fd < 0) return false;
    file_ = fdopen(fd, "a");
    if (!file_) {
      ::close(fd);
      return false;
    }
    struct stat st {};
    day_ = fstat(fd, &st) == 0 && st.st_size > 0
               ? day_of(std::chrono::system_clock::from_time_t(st.st_mtime))
               : day_of(std::chrono::system_clock::now());
    return true;
  }

  void close_file() {
    if (file_) fclose(file_);
    file_ = nullptr;
  }

  void rotate_if_new_day(std::chrono::system_clock::time_point t) {
    if (!file_) open_file();
    std::string today = day_of(t);
    if (!file_ || today == day_) return;
    close_file();
    rename(path_.c_str(), (path_ + "." + day_).c_str());
    prune();
    open_file();
    day_ = today;
  }

  void prune() {
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string base = (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";
    std::vector<std::string> kept;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() == base.size() + 10 && name.compare(0, base.size(), base) == 0) kept.push_back(name);
      }
      closedir(d);
    }
    std::sort(kept.begin(), kept.end());
    for (size_t i = 0; i + keep_days_ < kept.size(); ++i) unlink((dir + "/" + kept[i]).c_str());
  }

  std::string path_;
  int keep_days_;
  mode_t perms_;
  FILE* file_ = nullptr;
  std::string day_;
  bool closed_ = false;
};

struct Rule {
  std::string category;
  int level;
  char op;  // '>' this level and above, '=' only it, '!' all but it, '*' all
  Format format;
  std::shared_ptr<spdlog::logger> out;
  std::shared_ptr<DailyFileSink> file;
};

struct Config {
  std::vector<Rule> rules;
};

std::shared_ptr<const Config> g_config;  // the handle: null until ready and after closing

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Drops a "#" comment that stands outside quotes.
std::string strip_comment(const std::string& s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == '#' && !quoted) return s.substr(0, i);
  }
  return s;
}

bool unquote(const std::string& s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  out = s.substr(1, s.size() - 2);
  return true;
}

bool category_matches(const std::string& rule, const std::string& category) {
  if (rule == "*" || rule == category) return true;
  return !rule.empty() && rule.back() == '_' && category.compare(0, rule.size(), rule) == 0;
}

bool parse_rule(const std::string& line, const std::map<std::string, Format>& formats,
                const Format& default_format, mode_t perms, Rule& rule) {
  size_t sp = line.find_first_of(" \t");
  if (sp == std::string::npos) return false;
  std::string selector = line.substr(0, sp);
  std::string action = trim(line.substr(sp));
  size_t dot = selector.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  rule.category = selector.substr(0, dot);
  std::string lv = selector.substr(dot + 1);
  rule.op = '>';
  if (lv == "*") {
    rule.op = '*';
    rule.level = kDebug;
  } else {
    if (lv[0] == '=' || lv[0] == '!') {
      rule.op = lv[0];
      lv = lv.substr(1);
    }
    auto it = level_names().find(lv);
    if (it == level_names().end()) return false;
    rule.level = it->second;
  }

  rule.format = default_format;
  size_t semi = action.rfind(';');
  if (semi != std::string::npos && action.find('"', semi) == std::string::npos) {
    auto f = formats.find(trim(action.substr(semi + 1)));
    if (f == formats.end()) return false;
    rule.format = f->second;
    action = trim(action.substr(0, semi));
  }

  if (action == ">stdout" || action == ">stderr") {
    auto sink = action == ">stdout" ? std::shared_ptr<spdlog::sinks::sink>(std::make_shared<spdlog::sinks::stdout_sink_mt>())
                                    : std::make_shared<spdlog::sinks::stderr_sink_mt>();
    rule.out = std::make_shared<spdlog::logger>("my_log", sink);
  } else {
    size_t close = action.find('"', 1);
    if (action.empty() || action[0] != '"' || close == std::string::npos) return false;
    std::string path = action.substr(1, close - 1);
    std::string rest = trim(action.substr(close + 1));
    int keep = 0;
    if (!rest.empty()) {
      if (rest[0] != ',') return false;
      rest = trim(rest.substr(1));
      char* end = nullptr;
      long n = strtol(rest.c_str(), &end, 10);
      if (n <= 0 || std::string(end) != "D") return false;
      keep = static_cast<int>(n);
    }
    if (path.empty() || create_log_dir_if_not_exist(path.c_str()) != 0) return false;
    rule.file = std::make_shared<DailyFileSink>(path, keep, perms);
    if (!rule.file->open_now()) return false;
    rule.out = std::make_shared<spdlog::logger>("my_log", rule.file);
  }
  rule.out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  rule.out->set_level(spdlog::level::trace);
  rule.out->flush_on(spdlog::level::trace);
  return true;
}

std::shared_ptr<Config> parse_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  auto config = std::make_shared<Config>();
  std::string section;
  std::map<std::string, Format> formats;
  Format default_format;
  parse_format("%d %V [%p:%F:%L] %m%n", default_format);
  mode_t perms = 0600;
  std::vector<std::string> rule_lines;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      if (section != "[global]" && section != "[formats]" && section != "[rules]") return nullptr;
      continue;
    }
    if (section == "[rules]") {
      rule_lines.push_back(line);
      continue;
    }
    size_t eq = line.find('=');
    if (section.empty() || eq == std::string::npos) return nullptr;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (section == "[formats]") {
      std::string text;
      Format f;
      if (!unquote(value, text) || !parse_format(text, f)) return nullptr;
      formats[key] = f;
    } else if (key == "default format") {
      std::string text;
      if (!unquote(value, text) || !parse_format(text, default_format)) return nullptr;
    } else if (key == "file perms") {
      char* end = nullptr;
      long p = strtol(value.c_str(), &end, 8);
      if (*end || p < 0 || p > 0777) return nullptr;
      perms = static_cast<mode_t>(p);
    } else if (key == "strict init") {
      if (value != "true" && value != "false") return nullptr;
    } else if (key == "buffer min" || key == "buffer max" || key == "reload conf period" ||
               key == "fsync period" || key == "rotate lock file") {
      // Tuning of the original logger that has no meaning here.
    } else {
      return nullptr;
    }
  }
  // Rules come last so that they may name formats of any section order.
  for (const std::string& line : rule_lines) {
    Rule rule;
    if (!parse_rule(line, formats, default_format, perms, rule)) return nullptr;
    config->rules.push_back(std::move(rule));
  }
  return config;
}

bool selects(const Rule& r, int level) {
  switch (r.op) {
    case '*': return true;
    case '=': return level == r.level;
    case '!': return level != r.level;
    default: return level >= r.level;
  }
}

void emit(int level, const char* func, int line, const char* format, va_list args) {
  std::shared_ptr<const Config> config = std::atomic_load(&g_config);
  if (!config) return;
  char stack[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  std::string message;
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof stack) {
    message.assign(stack, n);
  } else {
    message.resize(n + 1);
    vsnprintf(&message[0], n + 1, format, args);
    message.resize(n);
  }
  Event e{level, func, line, &message, std::chrono::system_clock::now()};
  for (const Rule& r : config->rules) {
    if (!category_matches(r.category, "my_log") || !selects(r, level)) continue;
    r.out->info(render(r.format, e));
  }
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
  if (access(path.c_str(), F_OK) == 0) {
    printf("zlog.conf already exists.\n");
    fflush(stdout);
    return 0;
  }
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    perror("Failed to create zlog.conf");
    return 1;
  }
  std::string text = zlog_config_text();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  printf("zlog.conf has been created.\n");
  fflush(stdout);
  return 0;
}

int create_log_dir_if_not_exist(const char* path) {
  char buffer[256] = {0};
  size_t len = strlen(path);
  if (len >= sizeof buffer) {
    fprintf(stderr, "Failed to create directory: %s\n", path);
    return -1;
  }
  for (size_t i = 0; i < len; ++i) {
    buffer[i] = path[i];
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
  std::shared_ptr<Config> config = parse_config(zlog_config_path());
  if (!config) {
    fprintf(stderr, "zlog init failed\n");
    return -2;
  }
  std::atomic_store(&g_config, std::shared_ptr<const Config>(config));
  return 0;
}

void my_log_close() {
  std::shared_ptr<const Config> config = std::atomic_exchange(&g_config, std::shared_ptr<const Config>());
  if (!config) return;
  for (const Rule& r : config->rules) {
    r.out->flush();
    if (r.file) r.file->close();
  }
}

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
