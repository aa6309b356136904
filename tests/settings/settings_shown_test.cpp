// The settings as the diagnostics show them: every secret redacted, file names kept.
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "settings/settings_shown.h"
#include "support.h"

namespace {

struct Case {
  const char* key;
  const char* value;
  const char* shown;
};

class SettingRedaction : public ::testing::TestWithParam<Case> {};

TEST_P(SettingRedaction, HidesSecretsAndKeepsTheRest) {
  const Case& c = GetParam();
  EXPECT_EQ(setting_redacted(c.key, c.value), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingRedaction,
    ::testing::Values(
        Case{"broker_password", "hunter2", kRedacted},
        Case{"broker_password", "", ""},
        Case{"api_token", "abc", kRedacted},
        Case{"Some_Secret", "abc", kRedacted},
        Case{"update_public_key", "/etc/rcunit/fleet.pem", "/etc/rcunit/fleet.pem"},
        Case{"update_public_key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----", kRedacted},
        Case{"update_public_key", "MCowBQYDK2Vw AyEA", kRedacted},
        Case{"broker_cafile", "/etc/ssl/ca.pem", "/etc/ssl/ca.pem"},
        Case{"reboot_command", "echo -----BEGIN PRIVATE KEY-----", kRedacted},
        Case{"config_url", "http://ops:t0ken@10.0.0.2:8080/x", "http://ops:(redacted)@10.0.0.2:8080/x"},
        Case{"config_url", "http://ops@10.0.0.2:8080/x", "http://ops@10.0.0.2:8080/x"},
        Case{"camera_url", "https://127.0.0.1:8443/?a=b@c", "https://127.0.0.1:8443/?a=b@c"},
        Case{"broker_user", "unit-7", "unit-7"},
        Case{"broker_port", "1883", "1883"}));

TEST(SettingsShown, EverySettingWithItsValueInForce) {
  g_settings.broker_password = "planted-password";
  g_settings.broker_port = 1999;
  g_settings.estop_pin = -1;
  auto shown = settings_shown();
  ASSERT_EQ(shown.size(), settings_keys().size() + 1);
  EXPECT_EQ(shown.front().first, "base_dir");
  for (const auto& kv : shown) {
    EXPECT_NE(kv.second, "(not shown)") << kv.first << " has no way to be shown";
    EXPECT_EQ(kv.second.find("planted-password"), std::string::npos) << kv.first;
    if (kv.first == "broker_port") {
      EXPECT_EQ(kv.second, "1999");
    } else if (kv.first == "broker_password") {
      EXPECT_EQ(kv.second, kRedacted);
    } else if (kv.first == "estop_pin") {
      EXPECT_EQ(kv.second, "");
    }
  }
}

}  // namespace
