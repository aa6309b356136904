#include "cloud/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/handles.h"
#include "cloud/transfer.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

bool plain_file_name(const char* name) {
  return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// A new file beside the target, so that the target appears only whole. Created with 0666 less
// the umask, as the target itself would be.
int open_temporary(const std::string& target, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + "." + std::to_string(getpid()) +
           "." + std::to_string(counter++) + ".part";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the body to the target path; on any failure nothing is left behind.
void store(const std::string& path, const MemoryStruct& body) {
  std::string temp;
  int fd = open_temporary(path, temp);
  if (fd < 0) {
    fprintf(stderr, "无法打开文件 %s 进行写入\n", path.c_str());
    return;
  }
  bool ok = write_all(fd, body.memory.get(), body.size) && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    fprintf(stderr, "写入文件失败 %s: %s\n", path.c_str(), strerror(error));
    return;
  }
  my_zlog_debug("文件已下载到: %s\n", path.c_str());
}

}  // namespace

int download_file(const char* url, const char* directory, const char* name) {
  if (!url || !directory || !name) {
    my_zlog_error("Download refused: the URL, the directory and the file name are all needed");
    return 1;
  }
  if (!plain_file_name(name)) {
    my_zlog_error("Download refused: file name '%s' is not a plain file name", name);
    return 1;
  }
  char path[1024];
  if (snprintf(path, sizeof path, "%s/%s", directory, name) >= static_cast<int>(sizeof path)) {
    my_zlog_error("Download refused: target path %s/%s is longer than %zu bytes", directory, name,
                  sizeof path - 1);
    return 1;
  }
  if (create_directory_if_not_exists(directory) == -1) return 1;
  if (file_exists(path)) {
    my_zlog_warn("文件已存在: %s\n跳过下载.\n", path);
    return 0;
  }

  // Declared before the handle, so that they outlive it.
  CurlGlobal global;
  MemoryStruct chunk;
  chunk.memory.reset(static_cast<char*>(malloc(1)));
  if (!chunk.memory) return 0;
  chunk.memory.get()[0] = '\0';
  uint64_t max_bytes = static_cast<uint64_t>(g_settings.download_max_mb) << 20;
  chunk.limit = max_bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(max_bytes);
  CurlHandle curl(curl_easy_init());
  if (!curl) return 0;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &chunk);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The program is multithreaded: libcurl's time limits must not use signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(g_settings.http_connect_timeout_s));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(g_settings.http_timeout_s));
  // A body that announces a larger size is refused before it arrives; one that does not is cut
  // off by the write callback when it passes the limit.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  // A redirection must not lead to file://, or to any other protocol libcurl speaks.
  CURLcode res = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (res == CURLE_OK) res = curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (res == CURLE_OK) res = curl_easy_perform(c);
  if (chunk.out_of_memory) my_zlog_warn("not enough memory (realloc returned NULL)\n");
  if (chunk.too_large || res == CURLE_FILESIZE_EXCEEDED) {
    fprintf(stderr, "curl_easy_perform() 失败: larger than download_max_mb (%d MiB); nothing stored at %s\n",
            g_settings.download_max_mb, path);
    return 0;
  }
  if (res != CURLE_OK) {
    fprintf(stderr, "curl_easy_perform() 失败: %s\n", curl_easy_strerror(res));
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    fprintf(stderr, "curl_easy_perform() 失败: HTTP %ld\n", status);
    return 0;
  }
  store(path, chunk);
  return 0;
}
