/*
 * Puts a file in place by a full write, fsync, a rename or link, then an fsync of the directory.
 * Failures travel in errno, so it is saved before clean-up calls that could change it.
 */
#include "base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

void reach(CrashPoint at, const char* step, const char* instant) {
  if (at) at(std::string(step) + "." + instant);
}

}  // namespace

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so the caller gets EIO instead of a stale value.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int error = errno;
  close(fd);
  errno = error;
  return ok;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int place_file_durably(const std::string& path, const std::string& temp, const std::string& content, bool replace,
                       const char* step, CrashPoint at) {
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  reach(at, step, "created");
  // The content is synced before path names it; otherwise a power cut could leave path with
  // incomplete content.
  bool ok = write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
  int error = errno;
  // A failed close is reported only if nothing failed earlier, so the first error stands.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    reach(at, step, "written");
    // link() never replaces an existing name; rename() replaces it in one step.
    ok = (replace ? rename(temp.c_str(), path.c_str()) : link(temp.c_str(), path.c_str())) == 0;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = error;
    return -1;
  }
  reach(at, step, "placed");
  // After link() both names refer to the same file, so removing temp leaves path intact.
  if (!replace) unlink(temp.c_str());
  bool synced = sync_directory(directory_of(path));
  error = errno;
  reach(at, step, "synced");
  errno = error;
  return synced ? 0 : 1;
}
