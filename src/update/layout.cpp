/*
 * Puts program versions on disk and moves the links that select them, so that a cut at any step
 * leaves either the old or the new one under each name. Both follow one pattern: build under a
 * side name (.part or .new), then rename over the final name and sync the directory.
 * layout_install and layout_first_time share install, which builds on copy_program.
 * layout_remove_leftovers clears the side names that an interrupted run leaves.
 */
#include "update/layout.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/durable.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

std::string failed(const std::string& what, int error) {
  if (error == ENOSPC || error == EDQUOT) return "the disk is full: " + what;
  return what + ": " + strerror(error);
}

// A synced copy with mode 0755 of a regular file (followed through a link only when told).
bool copy_program(const std::string& from, const std::string& to, bool follow, std::string& why) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file judged is the one
  // that is read.
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = from + (in < 0 ? std::string(" cannot be read: ") + strerror(errno) : " is not a regular file");
    if (in >= 0) close(in);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    why = failed(to + " cannot be created", errno);
    close(in);
    return false;
  }
  char chunk[65536];
  // The mode given to open is cut by the umask and ignored for a file that exists, so it is set
  // again here.
  bool ok = fchmod(out, 0755) == 0;
  ssize_t n = 0;
  bool read_failed = false;
  // A read of 0 is the end of the file. An interrupted read is tried again; any other error ends
  // the loop with read_failed set, so that the reason names the source and not the copy.
  while (ok && (n = read(in, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    read_failed = n < 0;
    ok = n > 0 && write_all(out, chunk, static_cast<size_t>(n));
  }
  ok = ok && fsync(out) == 0;
  // Taken before the closes, which could overwrite the errno of the step that failed.
  int error = errno;
  if (close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(in);
  if (!ok) why = read_failed ? from + " cannot be read: " + strerror(error) : failed(to + " cannot be written", error);
  return ok;
}

// A failure is only logged and the caller goes on; a path that does not exist counts as removed.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) my_zlog_warn("Update: %s cannot be removed: %s", path.c_str(), ec.message().c_str());
}

bool install(const std::string& program, bool follow, const std::string& version, std::string& why) {
  std::string versions = base_path("versions");
  std::string dir = layout_version_dir(version);
  std::string part = dir + ".part";
  if (create_directory_if_not_exists(versions.c_str()) != 0) {
    why = failed(versions + " cannot be made", errno);
    return false;
  }
  // An earlier run may have left this directory, and mkdir would fail on it.
  remove_tree(part);
  if (mkdir(part.c_str(), 0755) != 0) {
    why = failed(part + " cannot be made", errno);
    return false;
  }
  bool ok = copy_program(program, part + "/rcunit", follow, why);
  // Syncs the directory's entry for the program; copy_program has synced only the file's contents.
  if (ok && !sync_directory(part)) {
    ok = false;
    why = failed(part + " cannot be synced", errno);
  }
  if (ok) test_stop_point("update.installed");
  // A directory already under the name (a version installed before) leaves it only in the
  // same step as the new one takes it, so that a link to it never dangles.
  if (ok && rename(part.c_str(), dir.c_str()) != 0) {
    // A plain rename cannot replace a directory that has files in it. The exchange then swaps the
    // two names, after which .part holds the old version.
    int error = errno;
    ok = (error == ENOTEMPTY || error == EEXIST) &&
         renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0;
    if (!ok) why = failed(part + " cannot be renamed to " + dir, error);
  }
  if (ok && !sync_directory(versions)) {
    ok = false;
    why = failed(versions + " cannot be synced", errno);
  }
  // Removes the half-made copy after a failure or the old version after an exchange; after a plain
  // rename nothing is left under this name.
  remove_tree(part);
  return ok;
}

}  // namespace

std::string layout_version_dir(const std::string& version) { return base_path("versions/" + version); }

std::string layout_linked_version(const std::string& name) {
  char target[1024];
  ssize_t n = readlink(base_path(name).c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string t(target, static_cast<size_t>(n));
  while (!t.empty() && t.back() == '/') t.pop_back();
  // Keeps what follows the last slash: "versions/1.4.2" gives "1.4.2".
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Read from the link at each call, so right after a switch it already names the new version
// although the old program runs until its restart.
std::string layout_running_version() {
  std::string linked = layout_linked_version("current");
  return linked.empty() ? RCUNIT_VERSION : linked;
}

bool layout_install(const std::string& program, const std::string& version, std::string& why) {
  return install(program, false, version, why);
}

bool layout_link(const std::string& name, const std::string& version, std::string& why) {
  std::string link = base_path(name);
  std::string beside = link + ".new";
  unlink(beside.c_str());
  // The target is relative and resolves from the link's own directory, so the links hold even if
  // the base directory is moved.
  if (symlink(("versions/" + version).c_str(), beside.c_str()) != 0) {
    why = failed(beside + " cannot be made", errno);
    return false;
  }
  if (rename(beside.c_str(), link.c_str()) != 0) {
    why = failed(beside + " cannot be renamed to " + link, errno);
    unlink(beside.c_str());
    return false;
  }
  // The link has already been switched here: false then means that the change may not outlast a
  // power cut, not that the old target is back.
  if (!sync_directory(directory_of(link))) {
    why = failed(directory_of(link) + " cannot be synced", errno);
    return false;
  }
  return true;
}

bool layout_first_time(const std::string& running, std::string& why) {
  struct stat st {};
  // lstat looks at the link itself, so a `current` whose target is missing still counts as there.
  if (lstat(base_path("current").c_str(), &st) == 0) return true;
  // A start killed after the rename left a whole version: it is taken as it is.
  std::string dir = layout_version_dir(running);
  if (lstat((dir + "/rcunit").c_str(), &st) != 0 && !install("/proc/self/exe", true, running, why)) return false;
  // `current` comes last because its presence marks the whole setup as done: a run cut short
  // before it is repeated at the next call.
  if (!layout_link("good", running, why) || !layout_link("current", running, why)) return false;
  my_zlog_info("Update: the running version %s is now %s, with the links current and good", running.c_str(),
               dir.c_str());
  return true;
}

// Must not run while an update is under way, since it would delete the files being worked on. A
// directory that does not exist is skipped through `ec`.
void layout_remove_leftovers() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base_path("versions"), ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) remove_tree(e.path().string());
  }
  remove_tree(base_path("update/download"));
  for (const auto& e : std::filesystem::directory_iterator(base_path("update"), ec)) {
    if (e.path().filename().string().rfind("unpack.", 0) == 0) remove_tree(e.path().string());
  }
  // These remain when layout_link is cut between making the side link and renaming it.
  unlink(base_path("current.new").c_str());
  unlink(base_path("good.new").c_str());
}
