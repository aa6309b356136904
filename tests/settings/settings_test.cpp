#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("RCUNIT_", 0) == 0) stale.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : stale) unsetenv(name.c_str());
    setenv("RCUNIT_BASE_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& name : set) unsetenv(name.c_str());
    unsetenv("RCUNIT_BASE_DIR");
  }
  void env(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set.push_back(name);
  }
  void conf(const std::string& text, mode_t mode = 0600) {
    support::write_file(dir.file("rcunit.conf"), text);
    chmod(dir.file("rcunit.conf").c_str(), mode);
  }
  bool load() { return settings_load(error, warning); }
  support::TempDir dir;
  std::vector<std::string> stale, set;
  std::string error, warning;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
  EXPECT_EQ(Settings{}.base_dir, "/home/orangepi/car/master/");
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.broker_host, "127.0.0.1");
  EXPECT_EQ(g_settings.broker_port, 1883);
  EXPECT_EQ(g_settings.config_url, "http://127.0.0.1:8080");
  EXPECT_EQ(g_settings.camera_url, "https://127.0.0.1:8443/");
  EXPECT_EQ(g_settings.browser, "chromium-browser");
  EXPECT_EQ(g_settings.desktop_user, "orangepi");
  EXPECT_EQ(g_settings.startup_pause_s, 20);
  EXPECT_EQ(g_settings.http_connect_timeout_s, 10);
  EXPECT_EQ(g_settings.http_timeout_s, 30);
  EXPECT_EQ(g_settings.reboot_command, "sudo reboot");
  EXPECT_DOUBLE_EQ(g_settings.sim_bus_voltage, 12.0);
  EXPECT_EQ(base_path("Deviceld.txt"), dir.path() + "/Deviceld.txt");
}

TEST_F(SettingsTest, BaseDirectoryGetsItsSlash) {
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.base_dir, dir.path() + "/");
  EXPECT_EQ(base_path("zlog.conf"), dir.path() + "/zlog.conf");
}

TEST_F(SettingsTest, FileThenEnvironment) {
  conf("# broker\nbroker_host = broker.local\n  broker_port=8883  \n\nstartup_pause_s = 1\nsim_bus_voltage = 10.5\n");
  env("RCUNIT_BROKER_PORT", "1884");
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.broker_host, "broker.local");
  EXPECT_EQ(g_settings.broker_port, 1884);
  EXPECT_EQ(g_settings.startup_pause_s, 1);
  EXPECT_DOUBLE_EQ(g_settings.sim_bus_voltage, 10.5);
  EXPECT_TRUE(warning.empty());
}

struct Refused {
  const char* key;
  const char* value;
  const char* message;  // what the error line must say
};

class RefusedValue : public SettingsTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedValue, NamesTheKeyAndWhatIsWrong) {
  conf(std::string(GetParam().key) + " = " + GetParam().value + "\n");
  EXPECT_FALSE(load());
  EXPECT_NE(error.find(GetParam().key), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedValue,
    ::testing::Values(Refused{"broker_port", "0", "'0' is not a port number (1..65535)"},
                      Refused{"broker_port", "65536", "is not a port number"},
                      Refused{"broker_port", "18x3", "is not a port number"},
                      Refused{"broker_port", "", "is not a port number"},
                      Refused{"startup_pause_s", "-1", "'-1' is not a pause"},
                      Refused{"startup_pause_s", "2.5", "is not a pause"},
                      Refused{"http_timeout_s", "0", "is not a time limit"},
                      Refused{"http_connect_timeout_s", "ten", "is not a time limit"},
                      Refused{"sim_current", "much", "'much' is not a number"},
                      Refused{"sim_bus_voltage", "nan", "is not a number"},
                      Refused{"config_url", "ftp://x", "is not an http:// or https:// address"},
                      Refused{"camera_url", "127.0.0.1", "is not an http:// or https:// address"},
                      Refused{"broker_host", "", "must not be empty"},
                      Refused{"reboot_command", "", "must not be empty"},
                      Refused{"colour", "red", "unknown setting 'colour'"},
                      Refused{"report_period_s", "0", "'0' is not a period in whole seconds (1..86400)"},
                      Refused{"report_first_s", "-1", "is not a delay"},
                      Refused{"broker_keepalive_s", "4", "is not a keep-alive in whole seconds (5..65535)"},
                      Refused{"command_ttl_ms", "0", "is not a time to live"},
                      Refused{"command_resync_s", "0", "is not a time in whole seconds"},
                      Refused{"mqtt_start_delay_s", "-1", "is not a delay"},
                      Refused{"command_quiet_s", "x", "is not a time in whole seconds"},
                      Refused{"command_max_bytes", "10", "is not a size in bytes (64..268435456)"},
                      Refused{"status_topic", "status/#", "'status/#' holds a wildcard (+ or #)"},
                      Refused{"status_topic", "dev2app/<ID>/status", "would be a command or report topic"},
                      Refused{"ack_topic_prefix", "app2dev/<ID>/", "would be a command or report topic"},
                      Refused{"ack_topic_prefix", "reply/+/", "holds a wildcard"},
                      Refused{"base_dir", "/tmp", "only by the environment"}));

TEST_F(SettingsTest, ALineWithoutEqualsIsRefusedWithItsNumber) {
  conf("broker_host = a\njust words\n");
  EXPECT_FALSE(load());
  EXPECT_NE(error.find("rcunit.conf:2: expected 'key = value'"), std::string::npos) << error;
}

TEST_F(SettingsTest, AnUnknownEnvironmentVariableIsRefused) {
  env("RCUNIT_BROKER_PROT", "1883");
  EXPECT_FALSE(load());
  EXPECT_EQ(error, "RCUNIT_BROKER_PROT: unknown setting 'broker_prot'");
}

TEST_F(SettingsTest, ABadEnvironmentValueNamesTheVariable) {
  env("RCUNIT_HTTP_TIMEOUT_S", "-3");
  EXPECT_FALSE(load());
  EXPECT_NE(error.find("RCUNIT_HTTP_TIMEOUT_S: http_timeout_s:"), std::string::npos) << error;
}

TEST_F(SettingsTest, ARelativeBaseDirectoryIsRefused) {
  setenv("RCUNIT_BASE_DIR", "car/master", 1);
  EXPECT_FALSE(load());
  EXPECT_NE(error.find("base_dir"), std::string::npos);
}

TEST_F(SettingsTest, TheBrokerPasswordIsNeverShown) {
  conf("broker_password = s3cret-value\n", 0644);
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.broker_password, "s3cret-value");
  EXPECT_NE(warning.find("readable by others"), std::string::npos);
  EXPECT_EQ(warning.find("s3cret"), std::string::npos);
  // A refusal elsewhere in the file does not show it either.
  conf("broker_password = s3cret-value\nbroker_port = none\n");
  EXPECT_FALSE(load());
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

TEST_F(SettingsTest, AnOwnerOnlyFileGivesNoWarning) {
  conf("broker_user = unit\n", 0600);
  ASSERT_TRUE(load()) << error;
  EXPECT_TRUE(warning.empty()) << warning;
}

}  // namespace
