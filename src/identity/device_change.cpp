#include "identity/device_change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/handles.h"
#include "base/process.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

char buffer_device_change_fail[40];

namespace {

BeforeReboot before_reboot = nullptr;

std::string backup_dir() { return base_path("deviceback"); }
std::string id_file() { return base_path("Deviceld.txt"); }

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
  FileHandle f(fopen(path.get(), "r"));
  if (!f || !fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get())) {
    my_zlog_debug("读取备份文件失败");
    return nullptr;
  }
  my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
  return buffer_device_change_fail;
}

void rename_before_reboot(BeforeReboot hook) { before_reboot = hook; }

int write_device_id(const char* path, const char* id) {
  // Written beside the ID file and renamed over it, so that a power cut leaves either no new
  // file (the next start rolls back to the backup) or the whole new ID, never a part of it.
  std::string temp = std::string(path) + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    my_zlog_error("无法写入文件: %s", path);
    return -1;
  }
  size_t len = strlen(id);
  bool written = write(fd, id, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temp.c_str(), path) != 0) {
    unlink(temp.c_str());
    my_zlog_error("无法写入文件: %s", path);
    return -1;
  }
  sync_directory(directory_of(path));
  my_zlog_debug("成功写入设备ID到 %s", path);
  if (before_reboot) before_reboot();
  run_shell(g_settings.reboot_command);
  return 0;
}

int device_changename_back(const char* date, const char* id) {
  std::string why;
  if (!date || !id) {
    my_zlog_error("Rename refused: the request needs the strings id and date");
    return -1;
  }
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
  std::string dir = backup_dir();
  if (create_directory_if_not_exists(dir.c_str()) != 0) {
    my_zlog_error("创建备份目录失败");
    return -1;
  }
  if (strchr(date, '/')) {
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  char name[256];
  snprintf(name, sizeof name, "Deviceld.txt.%s", date);
  my_zlog_debug("新文件名: %s", name);
  if (rename_and_move_file(file.c_str(), name, dir.c_str()) != 0) {
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  // The backup must be on disk before the ID file's absence is.
  sync_directory(dir);
  sync_directory(directory_of(file));
  return write_device_id(file.c_str(), id);
}
