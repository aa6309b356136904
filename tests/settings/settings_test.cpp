#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>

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
  // The simulated board's build opens no browser and ends none unless told to.
  EXPECT_EQ(g_settings.browser, "true");
  EXPECT_EQ(g_settings.browser_kill, "true");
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
                      Refused{"control_topic", "app2dev/<ID>/#", "holds a wildcard"},
                      Refused{"control_topic", "fleet/control", "does not hold <ID>: every unit would take the same requests"},
                      Refused{"control_topic", "app2dev/<ID>", "would be a command or report topic"},
                      Refused{"control_topic", "ctl/<ID>/", "would be a command or report topic"},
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

namespace {

// Values refused wherever they come from, with one short line.
struct RawRefusal {
  const char* name;
  bool in_file;  // else the environment
  const char* key;
  std::string value;
  const char* message;
};

void PrintTo(const RawRefusal& r, std::ostream* os) { *os << r.name; }

class RawValue : public SettingsTest, public ::testing::WithParamInterface<RawRefusal> {};

TEST_P(RawValue, IsRefusedWithAShortLine) {
  const RawRefusal& r = GetParam();
  if (r.in_file) {
    conf(std::string(r.key) + " = " + r.value + "\n");
  } else {
    std::string name = "RCUNIT_" + std::string(r.key);
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    env(name, r.value);
  }
  EXPECT_FALSE(load());
  EXPECT_NE(error.find(r.key), std::string::npos) << error;
  EXPECT_NE(error.find(r.message), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_LT(error.size(), 300u) << "the line holds the value";
}

const std::string kLong(4097, 'h');
const std::string kHuge(16 << 20, '7');

INSTANTIATE_TEST_SUITE_P(
    Values, RawValue,
    ::testing::Values(
        RawRefusal{"NulInAFileNumber", true, "broker_port", std::string("18\0 83", 6), "the value holds a NUL byte"},
        RawRefusal{"NulInAFileText", true, "broker_host", std::string("host\0evil", 9), "the value holds a NUL byte"},
        RawRefusal{"LeadingBlankInTheEnvironment", false, "broker_port", " 1883", "' 1883' has blanks around the number"},
        RawRefusal{"TrailingBlankInTheEnvironment", false, "broker_port", "1883 ", "'1883 ' has blanks around the number"},
        RawRefusal{"TabInTheEnvironment", false, "startup_pause_s", "\t5", "'\\x095' has blanks around the number"},
        RawRefusal{"NewlineInTheEnvironment", false, "sim_current", "0.5\n", "'0.5\\x0a' has blanks around the number"},
        RawRefusal{"LongTextInTheFile", true, "broker_host", kLong, "the value is 4097 bytes long, more than 4096"},
        RawRefusal{"HugeNumberInTheEnvironment", false, "broker_port", kHuge, "the value is 16777216 bytes long"},
        RawRefusal{"LongPasswordSaysWhyNotWhat", true, "broker_password", kLong, "the value is 4097 bytes long"},
        RawRefusal{"LongBadNumberIsCut", true, "http_timeout_s", std::string(4000, '9'), "'99999"},
        RawRefusal{"ControlsInABadUrlAreShown", false, "config_url", "\x1b[2Jftp://x", "'\\x1b[2Jftp://x' is not an http"},
        RawRefusal{"ControlsInABadSwitchAreShown", false, "driver_required", "yes\x1b[2J", "'yes\\x1b[2J' is not true or false"},
        RawRefusal{"LongBadSwitchIsCut", true, "driver_required", std::string(4000, 'y'), "'yyyyy"},
        RawRefusal{"LongNumberOutOfRangeIsCut", true, "battery_low_v", std::string(300, '9'), "is not a voltage from 0 to 100"},
        RawRefusal{"ControlsInABrokerEntryAreShown", false, "broker_host", "h\rx:1:2", "entry 'h\\x0dx:1:2' looks like an IPv6"},
        RawRefusal{"LongBrokerEntryIsCut", true, "broker_host", std::string(4000, 'h') + ":1:2", "looks like an IPv6"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, AValueOfExactlyFourKibibytesIsTaken) {
  conf("broker_host = " + std::string(4096, 'h') + "\n");
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.broker_host.size(), 4096u);
}

TEST_F(SettingsTest, AFileLineIsStillTrimmedAroundTheEquals) {
  conf("broker_port =   8883   \nsim_current=\t0.25\t\n");
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.broker_port, 8883);
  EXPECT_DOUBLE_EQ(g_settings.sim_current, 0.25);
}

TEST_F(SettingsTest, AnUnknownKeyIsShownShortAndEscaped) {
  conf(std::string(5000, 'k') + "\x1b = 1\n");
  EXPECT_FALSE(load());
  EXPECT_NE(error.find("rcunit.conf:1: unknown setting 'kkkk"), std::string::npos) << error;
  EXPECT_LT(error.size(), 300u);
  EXPECT_EQ(error.find('\x1b'), std::string::npos);
}

// A settings file that is not a regular file is refused, and never waited on.
TEST_F(SettingsTest, ASettingsFileThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* type;
    std::function<int(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string path = dir.file("rcunit.conf");
    ASSERT_EQ(c.make(path), 0);
    auto loaded = std::async(std::launch::async, [&] { return load(); });
    bool answered = loaded.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
      // Blocked on the FIFO: give it a writer so that the test ends.
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(answered) << "the settings file blocked the start";
    EXPECT_FALSE(loaded.get());
    EXPECT_EQ(error, path + ": not a regular file (" + c.type + ")");
    remove(path.c_str());
  }
}

TEST_F(SettingsTest, TheCrashTestVariableIsNoSetting) {
  env("RCUNIT_TEST_STOP_AT", "id.written");
  EXPECT_TRUE(load()) << error;
}

TEST_F(SettingsTest, DownloadLimitInWholeMebibytes) {
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.download_max_mb, 256);
  env("RCUNIT_DOWNLOAD_MAX_MB", "1");
  ASSERT_TRUE(load()) << error;
  EXPECT_EQ(g_settings.download_max_mb, 1);
  for (const char* bad : {"0", "4097", "1.5", "-1"}) {
    env("RCUNIT_DOWNLOAD_MAX_MB", bad);
    EXPECT_FALSE(load()) << bad;
    EXPECT_NE(error.find("is not a size in whole MiB (1..4096)"), std::string::npos) << error;
  }
}

TEST(BrokerList, EntriesWithPortsAndIpv6InBrackets) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, int>> want;
    const char* why;  // "" when accepted
  } cases[] = {
      {"127.0.0.1", {{"127.0.0.1", 1883}}, ""},
      {"a.example:8883", {{"a.example", 8883}}, ""},
      {"a, b:1884 ,[::1]:1885,[fe80::1]", {{"a", 1883}, {"b", 1884}, {"::1", 1885}, {"fe80::1", 1883}}, ""},
      {"a,,b", {}, "an entry is empty"},
      {"a,", {}, "an entry is empty"},
      {"::1", {}, "entry '::1' looks like an IPv6 address: write it in brackets, e.g. [::1]:1883"},
      {"[::1", {}, "entry '[::1' has no closing ']' after its IPv6 address"},
      {"[::1]x", {}, "entry '[::1]x' holds something after ']' that is not ':port'"},
      {"a:0", {}, "entry 'a:0': the port '0' is not a port number (1..65535)"},
      {"a:", {}, "entry 'a:': the port '-' is not a port number (1..65535)"},
      {"a:1x", {}, "entry 'a:1x': the port '1x' is not a port number (1..65535)"},
      {":1883", {}, "entry ':1883' has no usable host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<BrokerAddress> got;
    std::string why;
    bool ok = parse_broker_list(c.text, 1883, got, why);
    EXPECT_EQ(ok, std::string(c.why).empty());
    EXPECT_EQ(why, c.why);
    if (!ok) continue;
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.want[i].first);
      EXPECT_EQ(got[i].port, c.want[i].second);
    }
  }
}

}  // namespace
