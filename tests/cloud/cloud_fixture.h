// A temporary base directory with the log open, the configuration values at their defaults and
// the topics named, for the configuration request and download tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/request.h"
#include "config_server.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"

namespace cloudtest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class CloudTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "rcunit-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    g_settings = Settings();
    g_settings.base_dir = dir_ + "/base/";
    std::filesystem::create_directory(g_settings.base_dir);
    ASSERT_EQ(logconf_create(), 0);
    ASSERT_EQ(logprject_Init(), 0);
    request_values_reset();
    judg_reset();
    topics_name(kDeviceId);
  }

  void TearDown() override {
    my_log_close();
    request_values_reset();
    std::filesystem::remove_all(dir_);
  }

  // A new directory under the test's temporary directory.
  std::string make_dir(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  // A self-signed certificate for 127.0.0.1 and its key, made with the openssl program; the
  // server options that serve HTTPS with them.
  std::vector<std::string> self_signed_https() {
    std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return {"--cert", cert, "--key", key};
  }

  std::string log_text() const { return read_file(log_file_path()); }

  // Whether the log holds `message` at `level` ("DEBUG", "WARN" ...) as a whole line.
  bool logged(const std::string& level, const std::string& message) const {
    return log_text().find("[" + level + "] " + message + "\n") != std::string::npos;
  }

  static constexpr const char* kDeviceId = "01020300000001";
  std::string dir_;
};

// What `action` writes to the standard error.
template <typename F>
std::string stderr_of(F action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

}  // namespace cloudtest
