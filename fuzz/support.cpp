/*
 * Gives a fuzz target a throwaway directory, a controlled environment and small file helpers, and
 * ends the process when any of that cannot be set up. The path that make_temp_dir returns goes to
 * load_settings and start_quiet_log as the base, and targets then rewrite files below it for each
 * input. One global keeps the directory's name so that the exit handler can remove the tree.
 * Set-up errors leave through exit, which runs that handler, while fail aborts and skips it.
 */
#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/handles.h"
#include "logging/log.h"
#include "settings/settings.h"

extern char** environ;

namespace fuzz {

namespace {

std::string g_temp_dir;

// Returns 0 even after an error, because any other value would stop the walk and leave the rest of
// the tree in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  if (remove(path) != 0 && errno != ENOENT) fprintf(stderr, "fuzz: cannot remove %s: %s\n", path, strerror(errno));
  return 0;
}

// FTW_DEPTH visits contents before their directory, since remove takes only empty directories;
// FTW_PHYS keeps the walk from following a symbolic link out of the tree.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void remove_temp_dir() {
  if (!g_temp_dir.empty()) remove_tree(g_temp_dir);
}

}  // namespace

void fail(const char* what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

std::string make_temp_dir(const char* target) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rcunit-fuzz-" + target + "-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable copy that ends in a null byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    fprintf(stderr, "fuzz: cannot make %s: %s\n", pattern.c_str(), strerror(errno));
    exit(1);
  }
  g_temp_dir = name.data();
  atexit(remove_temp_dir);
  return g_temp_dir + "/";
}

void empty_dir(const std::string& dir, const std::vector<std::string>& keep) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return;
  // Names are gathered first and removed once the stream is closed, so the listing does not change
  // while it is read.
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (!kept) doomed.push_back(name);
  }
  d.reset();
  std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : doomed) remove_tree(base + name);
}

void write_file(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
    exit(1);
  }
  const char* p = static_cast<const char*>(data);
  // write may take fewer bytes than asked, so the loop moves on by what was written and repeats an
  // interrupted call.
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
      exit(1);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

void write_file(const std::string& path, const std::string& text) { write_file(path, text.data(), text.size()); }

std::string first_line(const std::string& path) {
  FileHandle f(fopen(path.c_str(), "r"));
  char line[256];
  if (!f || !fgets(line, sizeof line, f.get())) return "";
  return line;
}

void load_settings(const std::string& base, const std::vector<std::pair<std::string, std::string>>& values) {
  // The names are copied out before any is unset, because unsetenv changes the array being walked.
  // "RCUNIT_X=1" gives "RCUNIT_X".
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, "RCUNIT_", 7) == 0) names.emplace_back(*e, strcspn(*e, "="));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
  setenv("RCUNIT_BASE_DIR", base.c_str(), 1);
  for (const auto& v : values) setenv(("RCUNIT_" + v.first).c_str(), v.second.c_str(), 1);
  std::string error, warning;
  if (!settings_load(error, warning)) {
    fprintf(stderr, "fuzz: settings refused: %s\n", error.c_str());
    exit(1);
  }
}

void start_quiet_log(const std::string& base) {
  // No rotation ("ND") on /dev/null: a rotation would rename it.
  write_file(base + "zlog.conf",
             "[global]\n"
             "strict init = true\n"
             "[formats]\n"
             "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
             "[rules]\n"
             "my_log.*    \"/dev/null\"; millisecond\n");
  if (logprject_Init() != 0) {
    fprintf(stderr, "fuzz: the logger does not start on %szlog.conf\n", base.c_str());
    exit(1);
  }
}

}  // namespace fuzz
