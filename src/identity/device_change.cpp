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

#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "supervision/process.h"

char buffer_device_change_fail[40];

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string backup_dir() { return base_path("deviceback"); }
std::string id_file() { return base_path("Deviceld.txt"); }

// Makes a directory's entries durable: a rename is not on disk until its directory is synced.
void sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory));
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
  std::unique_ptr<char, decltype(&free)> path(device_changename_back_fail(), &free);
  if (!path) return nullptr;
  File f(fopen(path.get(), "r"));
  if (!f || !fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get())) {
    my_zlog_debug("读取备份文件失败");
    return nullptr;
  }
  my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
  return buffer_device_change_fail;
}

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

bool remove_file(const char* path) {
  if (remove(path) == 0) return true;
  my_zlog_warn("删除文件失败: %s", path);
  return false;
}

int create_directory_if_not_exists(const char* path) {
  char buffer[1024];
  size_t len = strlen(path);
  bool slash = len > 0 && path[len - 1] == '/';
  if (len + (slash ? 0 : 1) + 1 > sizeof buffer) {
    my_zlog_error("路径过长: %s", path);
    return -1;
  }
  snprintf(buffer, sizeof buffer, "%s%s", path, slash ? "" : "/");
  for (char* p = buffer + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (access(buffer, F_OK) != 0) {
      if (mkdir(buffer, 0755) != 0 && errno != EEXIST) {
        my_zlog_error("创建目录失败: %s (%s)", buffer, strerror(errno));
        return -1;
      }
      my_zlog_debug("已创建目录: %s", buffer);
    }
    *p = '/';
  }
  return 0;
}

int copy_file(const char* source, const char* destination) {
  File in(fopen(source, "rb"));
  if (!in) {
    my_zlog_warn("无法打开源文件: %s", source);
    return -1;
  }
  File out(fopen(destination, "wb"));
  if (!out) {
    my_zlog_warn("无法打开目标文件: %s", destination);
    return -1;
  }
  char chunk[1024];
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, in.get());
    if (n == 0) break;
    if (fwrite(chunk, 1, n, out.get()) < n) {
      my_zlog_warn("写入文件出错: %s", destination);
      return -1;
    }
  }
  // A copy that does not reach the disk is no copy: the source is deleted next.
  if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0) {
    my_zlog_warn("写入文件出错: %s", destination);
    return -1;
  }
  return 0;
}

int rename_and_move_file(const char* source, const char* name, const char* directory) {
  char destination[1024];
  snprintf(destination, sizeof destination, "%s/%s", directory, name);
  my_zlog_debug("尝试移动文件: %s -> %s", source, destination);
  if (rename(source, destination) == 0) {
    my_zlog_debug("文件已移动至 %s", destination);
    return 0;
  }
  int error = errno;
  my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, destination, strerror(error));
  if (error != EXDEV) {
    my_zlog_warn("移动文件失败: %s", strerror(error));
    return -1;
  }
  if (copy_file(source, destination) != 0) {
    my_zlog_warn("复制文件失败: %s -> %s", source, destination);
    return -1;
  }
  if (remove(source) != 0) {
    my_zlog_warn("删除源文件失败: %s", source);
    return -1;
  }
  my_zlog_debug("跨文件系统移动成功: %s", destination);
  return 0;
}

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
