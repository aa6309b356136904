// A temporary base directory with the log open, the configuration values at their defaults and
// the topics named, for the configuration request and download tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/request.h"
#include "config_server.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"

namespace cloudtest {

using support::ConfigServer;
using support::RecordedRequest;
using support::read_file;
using support::write_file;

class CloudTest : public testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir_);
    topics_name(kDeviceId);
  }

  void TearDown() override {
    my_log_close();
    request_values_reset();
  }

  // A new directory under the test's temporary directory.
  std::string make_dir(const std::string& name) {
    std::string path = base_.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }

  // A self-signed certificate for 127.0.0.1 and its key, made with the openssl program; the
  // server options that serve HTTPS with them.
  std::vector<std::string> self_signed_https() {
    std::string cert = base_.file("cert.pem"), key = base_.file("key.pem");
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return {"--cert", cert, "--key", key};
  }

  std::string log_text() const {
    my_log_flush();
    return read_file(log_file_path());
  }

  // Whether the log holds `message` at `level` ("DEBUG", "WARN" ...) ending its line. Searches
  // the whole text, since some messages hold line breaks of their own.
  bool logged(const std::string& level, const std::string& message) const {
    return log_text().find("[" + level + "] " + message + "\n") != std::string::npos;
  }

  static constexpr const char* kDeviceId = "01020300000001";
  support::TempDir base_;
  const std::string dir_ = base_.path();
};

// What `action` writes to the standard error.
template <typename F>
std::string stderr_of(F action) {
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

}  // namespace cloudtest
