#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/handles.h"
#include "base/text.h"
#include "logging/log.h"
#include "settings/settings.h"

namespace {

// The name is already in place (or gone): say that it may not survive a power cut.
void say_directory_not_synced(const std::string& path) {
  my_zlog_error("%s: its directory could not be synced (%s): a power cut may undo the change", path.c_str(),
                strerror(errno));
}

}  // namespace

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
  FileHandle in(fopen(source, "rb"));
  if (!in) {
    my_zlog_warn("无法打开源文件: %s", source);
    return -1;
  }
  FileHandle out(fopen(destination, "wb"));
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

FileHandle open_regular_file(const char* path, std::string& why) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int error = errno;
    why = strerror(error);
    close(fd);
    errno = error;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::string("not a regular file (") + file_type(st.st_mode) + ")";
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FileHandle file(fdopen(fd, "r"));
  if (!file) {
    int error = errno;
    why = strerror(error);
    close(fd);
    errno = error;
  }
  return file;
}

int write_file_atomic(const std::string& path, const std::string& temp, const std::string& content, bool replace,
                      const char* step) {
  int result = place_file_durably(path, temp, content, replace, step, test_stop_point);
  if (result < 0) return -1;
  if (result > 0) say_directory_not_synced(path);
  return 0;
}

void test_stop_point(const std::string& name) {
  const char* wanted = getenv(kTestStopVariable);
  if (wanted && name == wanted) raise(SIGSTOP);
}

int write_file_durably(const std::string& path, const std::string& text) {
  return write_file_atomic(path, path + ".tmp", text, true, "durable");
}

int remove_file_durably(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  if (!sync_directory(directory_of(path))) say_directory_not_synced(path);
  return 0;
}
