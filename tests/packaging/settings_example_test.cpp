// The commented settings file that the package installs: it names every setting once, with the
// value the program takes when the line stays commented.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <tuple>

#include "settings/settings.h"
#include "support.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace {

// Taken from the source tree, so the test reads the very file that is packaged.
const std::string kExample = std::string(RCUNIT_SOURCE_DIR) + "/packaging/rcunit.conf.example";
// A commented-out setting: "# key = value".
const std::regex kSettingLine(R"(^# ?([a-z_0-9]+) =(.*)$)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Turns "# key = 5" into "key = 5": the second group keeps the space before the value. Other lines
// pass unchanged. A remark in the file that has one lower-case word followed by " =" would be
// taken for a setting too.
std::string uncommented(const std::string& text) {
  std::string out;
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    out += (std::regex_match(line, m, kSettingLine) ? m[1].str() + " =" + m[2].str() : line) + "\n";
  }
  return out;
}

// Ties references, not copies, so the result must be used while the Settings it came from is
// alive. A new setting has to be added here by hand or its default goes unchecked. browser and
// browser_kill are left out because their defaults depend on the build; they are compared
// separately.
auto fields(const Settings& s) {
  return std::tie(s.broker_host, s.broker_port, s.broker_user, s.broker_password, s.broker_cafile, s.config_url,
                  s.camera_url, s.desktop_user, s.display, s.xauthority, s.thermal_file,
                  s.startup_pause_s, s.mqtt_start_delay_s, s.command_quiet_s, s.command_max_bytes, s.broker_keepalive_s, s.status_topic, s.ack_topic_prefix, s.command_ttl_ms,
                  s.command_resync_s, s.report_first_s, s.report_period_s, s.driver_hold_ms, s.driver_required,
                  s.estop_pin, s.estop_active_low, s.estop_debounce_ms, s.battery_low_v, s.battery_critical_v,
                  s.battery_hold_s, s.battery_low_limit, s.battery_hysteresis_v, s.sim_stall_watchdog_s,
                  s.http_connect_timeout_s, s.http_timeout_s, s.download_max_mb, s.reboot_command, s.sim_trace,
                  s.sim_bus_voltage, s.sim_current, s.control_topic, s.clock_tolerance_ms, s.update_public_key, s.update_allow_http, s.update_cafile,
                  s.update_trial_s, s.safe_mode_starts, s.safe_mode_window_s, s.log_max_mb, s.log_boost_max_s);
}

// The example gives the board's defaults; the simulated board's build opens and ends no browser.
void board_browser(Settings& s) {
  s.browser = "chromium-browser";
  s.browser_kill = "pkill  chromium";
}

class SettingsExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the file may speak: no RCUNIT_ variable of the caller's environment.
    std::vector<std::string> names;
    // Names are collected first and removed afterwards, because unsetenv changes the very array
    // this loop walks.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("RCUNIT_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) unsetenv(n.c_str());
    // Set after the clean-up, which would otherwise remove it, as it has the same prefix.
    setenv("RCUNIT_BASE_DIR", dir.path().c_str(), 1);
  }
  support::TempDir dir;
};

TEST_F(SettingsExampleTest, NamesEverySettingOnce) {
  std::vector<std::string> listed;
  for (const std::string& line : lines_of(support::read_file(kExample))) {
    std::smatch m;
    if (std::regex_match(line, m, kSettingLine)) listed.push_back(m[1]);
  }
  std::sort(listed.begin(), listed.end());
  // Comparing sorted lists catches a missing, an unknown and a repeated setting alike. It relies
  // on settings_keys returning its names in sorted order.
  EXPECT_EQ(listed, settings_keys());
}

TEST_F(SettingsExampleTest, AsInstalledAndUncommentedItGivesTheDefaults) {
  const std::string example = support::read_file(kExample);
  // The first round has every setting commented out, so the defaults come from absence; in the
  // second the written values are parsed and must come to the same.
  for (const std::string& text : {example, uncommented(example)}) {
    support::write_file(dir.file("rcunit.conf"), text);
    // Gives the file to its owner alone, whatever the umask, before a load that must produce no
    // warning.
    chmod(dir.file("rcunit.conf").c_str(), 0600);
    // Filled beforehand, so an empty warning shows that the load really cleared it.
    std::string error = "unset", warning = "unset";
    ASSERT_TRUE(settings_load(error, warning)) << error << "\n" << text;
    EXPECT_EQ(warning, "");
    EXPECT_EQ(fields(g_settings), fields(Settings{})) << text;
    Settings board;
    board_browser(board);
    // Only the uncommented text sets the browser. As installed, the build's own default stays, and
    // that differs on the simulated board.
    if (text != example) {
      EXPECT_EQ(g_settings.browser, board.browser);
      EXPECT_EQ(g_settings.browser_kill, board.browser_kill);
    }
  }
}

}  // namespace
