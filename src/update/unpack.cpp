/*
 * Unpacks a package into a fresh directory by running dpkg-deb, then checks that the expected
 * program is there. Each failure leaves a reason in why, with a full disk named first where it can
 * be told.
 */
#include "update/unpack.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

// dpkg-deb's message on one line, without its trailing newline.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return printable_ascii(text);
}

}  // namespace

std::string unpack_dir() { return base_path("update/unpack." + std::to_string(getpid())); }

bool unpack_program(const std::string& deb, const std::string& dir, std::string& program, std::string& why) {
  std::error_code ec;
  // Its error is not looked at: if anything is left at this path, mkdir fails and gives the
  // reason.
  std::filesystem::remove_all(dir, ec);
  if (mkdir(dir.c_str(), 0700) != 0) {
    int error = errno;
    why = (error == ENOSPC ? "the disk is full: " + dir + " cannot be made" : dir + " cannot be made: " + strerror(error));
    return false;
  }
  std::string output;
  int status = run_program({"dpkg-deb", "-x", deb, dir}, &output);
  if (status != 0) {
    // A negative status means no run took place; otherwise it is a wait status and needs the W
    // macros to be read.
    std::string how = status < 0                  ? "could not run"
                      : WIFEXITED(status)         ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                                  : "was killed by signal " + std::to_string(WTERMSIG(status));
    // The exit status does not tell a full disk apart, so the message text is searched.
    bool full = output.find("No space left on device") != std::string::npos;
    why = std::string(full ? "the disk is full: " : "") + "dpkg-deb -x " + how + (output.empty() ? "" : ": " + one_line(output));
    return false;
  }
  test_stop_point("update.unpacked");
  program = dir + "/usr/bin/rcunit";
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the program's place is refused.
  if (lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the package holds no program usr/bin/rcunit (a regular file)";
    return false;
  }
  return true;
}
