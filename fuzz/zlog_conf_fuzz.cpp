// The logger's configuration: a fuzzed zlog.conf in a private base directory, the init call,
// one line at each level, and the close. The init creates and opens the files that the rules
// name, so it runs with the base directory as working directory, and a configuration that
// could name a file outside it (an absolute path or "..") is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "logging/log.h"
#include "support.h"

namespace {
std::string g_base;
int g_start_dir = -1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = fuzz::make_temp_dir("zlog_conf");
  fuzz::load_settings(g_base);
  g_start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_start_dir < 0) fuzz::fail("cannot hold the working directory");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A rule's file is the text between its quotes, taken as it stands.
  if (text.find("\"/") != std::string::npos || text.find("..") != std::string::npos) return 0;

  fuzz::empty_dir(g_base);
  fuzz::write_file(g_base + "zlog.conf", text);
  if (chdir(g_base.c_str()) != 0) fuzz::fail("cannot enter the base directory");
  int result = logprject_Init();
  if (result != 0 && result != -1 && result != -2 && result != -3) fuzz::fail("a result the header does not name");
  if (result == 0) {
    my_zlog_debug("debug %d", 1);
    my_zlog_info("info %s", "text");
    my_zlog_notice("notice");
    my_zlog_warn("warn %5.2f", 1.5);
    my_zlog_error("error %c", 'x');
    my_zlog_fatal("fatal %%");
  }
  my_log_close();
  if (fchdir(g_start_dir) != 0) fuzz::fail("cannot go back to the working directory");
  return 0;
}
