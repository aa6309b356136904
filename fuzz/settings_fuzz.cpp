// The settings file: a fuzzed rcunit.conf in a private base directory, with no RCUNIT_
// variable but the base directory in the environment.
#include <cstdint>
#include <string>

#include "settings/settings.h"
#include "support.h"

namespace {
std::string g_base;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = fuzz::make_temp_dir("settings");
  fuzz::load_settings(g_base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::write_file(g_base + "rcunit.conf", data, size);
  std::string error, warning;
  if (settings_load(error, warning)) {
    const Settings& s = g_settings;
    if (s.base_dir != g_base) fuzz::fail("the settings file moved the base directory");
    if (s.broker_port < 1 || s.broker_port > 65535) fuzz::fail("a port outside 1..65535 was taken");
    if (s.broker_host.empty() || s.browser.empty() || s.reboot_command.empty()) fuzz::fail("an empty value was taken where none may be");
    if (!error.empty()) fuzz::fail("settings taken with an error");
  } else {
    if (error.empty()) fuzz::fail("settings refused without a reason");
    if (error.find('\n') != std::string::npos) fuzz::fail("the reason is more than one line");
  }
  return 0;
}
