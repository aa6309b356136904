#include "identity/device_change.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/handles.h"
#include "base/process.h"
#include "base/text.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

char buffer_device_change_fail[40];

namespace {

// A backup's name, as the store has always cut it.
constexpr size_t kBackupNameBytes = 255;

std::string backup_dir() { return base_path("deviceback"); }
std::string id_file() { return base_path("Deviceld.txt"); }

// Outside text for a log line: at most 32 bytes of it, shown printable.
std::string shown(const char* text) {
  size_t len = strlen(text);
  return printable_utf8(text, len < 32 ? len : 32) + (len > 32 ? "..." : "");
}

bool read_whole(const char* path, std::string& content, std::string& why) {
  FileHandle f = open_regular_file(path, why);
  if (!f) return false;
  char chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) content.append(chunk, n);
  if (ferror(f.get())) {
    why = strerror(errno);
    return false;
  }
  return true;
}


}  // namespace

time_t extract_timestamp(const char* name) {
  const char* dot = strrchr(name, '.');
  if (!dot) return 0;
  char stamp[20];
  snprintf(stamp, sizeof stamp, "%.19s", dot + 1);
  struct tm t {};
  if (!strptime(stamp, "%Y%m%d%H%M", &t)) return 0;
  return mktime(&t);
}

char* find_latest_file(const char* directory) {
  DirHandle dir(opendir(directory));
  if (!dir) {
    my_zlog_error("无法打开目录: %s", directory);
    return nullptr;
  }
  time_t best = 0;
  char* name = nullptr;
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_type != DT_REG) continue;
    time_t t = extract_timestamp(e->d_name);
    if (t > best) {
      char* copy = strdup(e->d_name);
      if (!copy) continue;
      free(name);
      name = copy;
      best = t;
    }
  }
  return name;
}

char* device_changename_back_fail() {
  std::string dir = backup_dir();
  char* name = find_latest_file(dir.c_str());
  if (!name) {
    my_zlog_warn("未找到任何备份文件");
    return nullptr;
  }
  size_t size = strlen(name) + dir.size() + 2;
  char* path = static_cast<char*>(malloc(size));
  if (!path) {
    free(name);
    my_zlog_error("内存分配失败");
    return nullptr;
  }
  snprintf(path, size, "%s/%s", dir.c_str(), name);
  my_zlog_debug("回退路径为: %s", path);
  free(name);
  return path;
}

char* read_device_back_fail() {
  CText path(device_changename_back_fail());
  if (!path) return nullptr;
  std::string why;
  FileHandle f = open_regular_file(path.get(), why);
  if (!f || !fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get())) {
    my_zlog_debug("读取备份文件失败");
    return nullptr;
  }
  my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
  return buffer_device_change_fail;
}

bool device_id_usable(const char* id, std::string& why) {
  size_t len = strlen(id);
  if (len != kDeviceIdLength) {
    why = "the ID has " + std::to_string(len) + " characters, not 14";
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#') {
      char what[64];
      snprintf(what, sizeof what, "character %zu (0x%02x) cannot stand in a topic", i + 1, c);
      why = what;
      return false;
    }
  }
  return true;
}

bool rename_date_usable(const char* date, std::string& why) {
  size_t len = strlen(date);
  bool digits = len == 12;
  for (size_t i = 0; digits && i < len; ++i) digits = date[i] >= '0' && date[i] <= '9';
  if (!digits) {
    why = "the date '" + shown(date) + "' is not a stamp of 12 digits (YYYYMMDDhhmm)";
    return false;
  }
  auto field = [&](int at, int width) { return atoi(std::string(date + at, width).c_str()); };
  int year = field(0, 4), month = field(4, 2), day = field(6, 2), hour = field(8, 2), minute = field(10, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = month >= 1 && month <= 12 ? kDays[month - 1] + (month == 2 && leap) : 0;
  const char* wrong = year < 1970 ? "year" : days == 0 ? "month" : day < 1 || day > days ? "day" : hour > 23 ? "hour"
                    : minute > 59 ? "minute" : nullptr;
  if (wrong) {
    why = std::string("the date '") + date + "' has no valid " + wrong + " (YYYYMMDDhhmm)";
    return false;
  }
  return true;
}

int write_device_id(const char* path, const char* id, const RebootStep& reboot) {
  // Written beside the ID file and renamed over it: at every instant the ID file holds the old
  // ID or the whole new one.
  if (write_file_atomic(path, std::string(path) + ".new", id, true, "id") != 0) {
    my_zlog_error("无法写入文件: %s (%s)", path, strerror(errno));
    return -1;
  }
  my_zlog_debug("成功写入设备ID到 %s", path);
  if (reboot)
    reboot();
  else
    run_shell(g_settings.reboot_command);
  return 0;
}

int device_changename_back(const char* date, const char* id, const RebootStep& reboot) {
  std::string why;
  if (!date || !id) {
    my_zlog_error("Rename refused: the request needs the strings id and date");
    return -1;
  }
  // A new ID that cannot name the topics would leave the unit unreachable after its reboot.
  if (!device_id_usable(id, why)) {
    my_zlog_error("Rename refused: %s", why.c_str());
    return -1;
  }
  std::string file = id_file();
  if (!file_exists(file.c_str())) {
    my_zlog_warn("设备文件不存在: %s", file.c_str());
    return 0;
  }
  my_zlog_debug("设备文件存在，准备备份");
  // The old ID is copied into the store, not moved: the ID file stays in place until the new
  // one replaces it, so a crash at any step leaves a whole ID file, old or new.
  std::string old;
  if (!read_whole(file.c_str(), old, why)) {
    my_zlog_error("Rename refused: the ID file %s cannot be read: %s", file.c_str(), why.c_str());
    return -1;
  }
  std::string dir = backup_dir();
  if (create_directory_if_not_exists(dir.c_str()) != 0) {
    my_zlog_error("创建备份目录失败");
    return -1;
  }
  // The date names a file in the store: never a path.
  if (strchr(date, '/')) {
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  // Any other date makes its backup; one that is no stamp is never chosen by a rollback, and a
  // second backup of one date replaces the first.
  std::string name = (std::string("Deviceld.txt.") + date).substr(0, kBackupNameBytes);
  std::string backup = dir + "/" + name;
  my_zlog_debug("新文件名: %s", printable_utf8(name.data(), name.size()).c_str());
  if (write_file_atomic(backup, backup + ".part", old, true, "backup") != 0) {
    my_zlog_warn("写入文件出错: %s (%s)", printable_utf8(backup.data(), backup.size()).c_str(), strerror(errno));
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  my_zlog_debug("文件已备份至 %s", backup.c_str());
  return write_device_id(file.c_str(), id, reboot);
}
