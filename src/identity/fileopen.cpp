#include "identity/fileopen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/delay.h"
#include "base/handles.h"
#include "base/text.h"
#include "identity/device_change.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

char buffer_device[30];
char buffer_version[120];

namespace {

// What the version file's first line may hold at most, as read.
constexpr size_t kVersionBytes = 29;
static_assert(sizeof buffer_version > 4 * kVersionBytes, "every byte may need four to show");

}  // namespace

char* device_inspect() {
  std::string path = base_path("Deviceld.txt");
  char* backup = read_device_back_fail();
  std::string reported;  // the problem last logged, so that it is logged once
  for (;;) {
    std::string why;
    FileHandle f = open_regular_file(path.c_str(), why);
    bool missing = !f && errno == ENOENT;
    bool read = f && fgets(buffer_device, sizeof buffer_device, f.get());
    if (f && !read && ferror(f.get())) {
      why = strerror(errno);
      f.reset();
    }
    if (f || missing) {
      reported.clear();
    } else if (why != reported) {
      my_zlog_error("ID file %s cannot be read: %s", path.c_str(), why.c_str());
      reported = why;
    }
    if (!f) {
      if (backup) return backup;
      my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
    } else if (read) {
      f.reset();
      my_zlog_debug("读取到文件内容: %s", buffer_device);
      return buffer_device;
    } else if (backup) {
      f.reset();
      char* again = read_device_back_fail();
      return again ? again : backup;
    } else {
      my_zlog_debug("文件为空，等待中...");
    }
    f.reset();
    Delay_Ms(1, 0);
  }
}

char* program_version() {
  std::string why;
  FileHandle f = open_regular_file(base_path("version.conf").c_str(), why);
  if (!f) {
    my_zlog_debug("版本文件无");
    return nullptr;
  }
  // Read as bytes: a NUL or any other byte is shown, not taken for the end of the line.
  char line[kVersionBytes];
  size_t n = 0;
  for (int c; n < sizeof line && (c = getc(f.get())) != EOF;) {
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) {
    my_zlog_debug("文件为空，等待中...");
    return nullptr;
  }
  bool newline = line[n - 1] == '\n';
  // Reported as it is (the JSON writer escapes control characters itself); only a NUL and bytes
  // that are no UTF-8 are shown as \xNN. The log shows every control character.
  std::string text = valid_utf8(line, newline ? n - 1 : n) + (newline ? "\n" : "");
  snprintf(buffer_version, sizeof buffer_version, "%s", text.c_str());
  my_zlog_debug("读取到文件内容: %s", printable_utf8(buffer_version, strlen(buffer_version)).c_str());
  return buffer_version;
}
