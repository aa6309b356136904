// The package download against a real local HTTPS server (tools/config_server.py with a test
// CA's certificate): the file written as it arrives and placed only whole, and each way it can
// fail told in words that name the cause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "config_server.h"
#include "settings/settings.h"
#include "support.h"
#include "update/fetch.h"

namespace {

using support::ConfigServer;

// Downloads through fetch_package from a local server into a fixed target path, and checks the
// returned reason and the files left on disk. The tests go through fetched(), which turns success
// into "" and looks after each call that no ".part" file remains and that the target exists only
// on success. Limits, CA file and the plain HTTP switch are read from the global g_settings, so
// the tests steer the download by changing it before the call. The URL rules are also tested on
// their own, with no server.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    support::start_logging(dir.path() + "/");
    support::make_tls_files(tls.path());
    ASSERT_EQ(mkdir(served().c_str(), 0755), 0);
    support::write_file(served() + "/pkg.deb", std::string(300000, 'p'));
    // The server shows a certificate of this test CA, so the download verifies only while
    // update_cafile names it.
    g_settings.update_cafile = tls.file("ca.crt");
  }
  std::string served() const { return dir.file("served"); }
  std::string target() const { return dir.file("download/rcunit_2.0.0_amd64.deb"); }
  std::vector<std::string> https(std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--serve", served(), "--cert", tls.file("server.crt"), "--key", tls.file("server.key")};
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }
  // The download's result: "" when it is placed whole, else the reason; nothing half-written
  // is ever left.
  std::string fetched(const std::string& url, const std::atomic<bool>& stop = std::atomic<bool>{false}) {
    std::string why;
    bool ok = fetch_package(url, target(), stop, why);
    EXPECT_FALSE(support::exists(target() + ".part")) << "a partial download left";
    // Holds both ways: a success must leave the target and a failure must not. A target left from
    // an earlier call would break the check for a later failure.
    EXPECT_EQ(support::exists(target()), ok);
    return ok ? "" : why;
  }
  support::TempDir dir, tls, server_dir;  // a server's files: one server per directory
};

TEST_F(Fetch, ThePackageArrivesWhole) {
  for (const char* chunk : {"0", "4096"}) {
    SCOPED_TRACE(std::string("chunk ") + chunk);
    // Hides the fixture's member of the same name, so each round's server gets a directory of its
    // own.
    support::TempDir server_dir;
    // With "4096" the 300000 bytes come in 74 pieces, the last one short, so a piece lost or
    // written twice shows in the comparison below.
    ConfigServer server(server_dir.path(), https({"--chunk", chunk}));
    EXPECT_EQ(fetched(server.url() + "/pkg.deb"), "");
    EXPECT_EQ(support::read_file(target()), std::string(300000, 'p'));
    // Without this the next round would find the first round's file and could pass on it.
    ASSERT_EQ(unlink(target().c_str()), 0);
  }
}

TEST_F(Fetch, EachFailureSaysWhy) {
  support::TempDir other_ca;
  // A second CA that did not sign the server's certificate; naming it in update_cafile must make
  // the verification fail.
  support::make_tls_files(other_ca.path());
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string path;
    // Null leaves the settings as they are. A plain function pointer takes only lambdas without
    // captures, so the other CA's path comes in as an argument.
    void (*set)(Settings&, const std::string& other_ca);
    std::string why;  // the start of the reason
  } cases[] = {
      {"not found", {}, "/missing.deb", nullptr, "the server answered HTTP 404"},
      {"a redirect to plain HTTP", {"--redirect", "/old.deb=http://127.0.0.1:1/pkg.deb"}, "/old.deb", nullptr,
       "the server redirected to plain HTTP (http://127.0.0.1:1/pkg.deb), which is refused: only HTTPS"},
      {"larger than download_max_mb, announced", {}, "/big.deb", [](Settings& s, const std::string&) { s.download_max_mb = 1; },
       "the package is larger than download_max_mb (1 MiB)"},
      {"larger than download_max_mb, chunked", {"--chunk", "65536"}, "/big.deb",
       [](Settings& s, const std::string&) { s.download_max_mb = 1; }, "the package is larger than download_max_mb (1 MiB)"},
      {"a server the CA file does not know", {}, "/pkg.deb",
       [](Settings& s, const std::string& ca) { s.update_cafile = ca; },
       "the server's certificate does not verify against update_cafile "},
      {"no answer within http_timeout_s", {"--never-answer"}, "/pkg.deb",
       [](Settings& s, const std::string&) { s.http_timeout_s = 1; }, "not done within http_timeout_s (1 s)"},
  };
  // 1.5 MiB: over the limit of 1 MiB that two cases set, once with the size announced and once in
  // chunks, where only counting the arriving bytes can tell.
  support::write_file(served() + "/big.deb", std::string(1536 * 1024, 'b'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings saved = g_settings;
    if (c.set) c.set(g_settings, other_ca.file("ca.crt"));
    support::TempDir server_dir;
    ConfigServer server(server_dir.path(), https(c.options));
    std::string why = fetched(server.url() + c.path);
    // Only the start is compared, as the CA case goes on with a path that differs from run to run.
    // A reason shorter than expected is simply unequal; substr from 0 does not throw.
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
    // Otherwise the 1 MiB limit, the other CA or the one-second timeout would stay for the next
    // case and could answer in place of its own cause.
    g_settings = saved;
  }
}

TEST_F(Fetch, PlainHttpOnlyWhenAllowed) {
  ConfigServer server(server_dir.path(), {"--serve", served()});
  // The server and the URL are the same in both calls, so the setting alone makes the difference.
  EXPECT_NE(fetched(server.url() + "/pkg.deb"), "");
  g_settings.update_allow_http = true;
  EXPECT_EQ(fetched(server.url() + "/pkg.deb"), "");
}

TEST_F(Fetch, AStopEndsTheTransfer) {
  ConfigServer server(server_dir.path(), https({"--chunk", "1000", "--chunk-pause", "0.05"}));
  // Set before the transfer begins, so the outcome does not hang on timing. Unstopped, the package
  // would come in 300 pieces of 1000 bytes with pauses between them.
  std::atomic<bool> stop{true};
  EXPECT_EQ(fetched(server.url() + "/pkg.deb", stop), "the unit is stopping");
}

TEST(FetchUrl, OnlyHttpsUnlessAllowed) {
  // The scheme's case does not matter, and allowing HTTP opens only http: ftp is still refused. A
  // file URL gets the same words as a text with no scheme at all.
  struct Case {
    const char* url;
    bool allow_http;
    const char* why;  // "" : allowed
  } cases[] = {
      {"https://updates.example/rcunit_1.2.0_amd64.deb", false, ""},
      {"HTTPS://updates.example/x.deb", false, ""},
      {"http://updates.example/x.deb", false,
       "body.url is plain HTTP (http://updates.example/x.deb): only HTTPS, unless update_allow_http is set"},
      {"http://updates.example/x.deb", true, ""},
      {"ftp://updates.example/x.deb", true, "body.url is not an HTTPS URL: ftp://updates.example/x.deb"},
      {"file:///etc/passwd", false, "body.url is not a URL: file:///etc/passwd"},
      {"updates.example/x.deb", false, "body.url is not a URL: updates.example/x.deb"},
      {"", false, "body.url is not a URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Set for every row, so no row depends on the one before it.
    g_settings.update_allow_http = c.allow_http;
    std::string why;
    // The return value and the reason must agree: true exactly when the reason stays empty.
    EXPECT_EQ(fetch_url_allowed(c.url, why), std::string(c.why).empty());
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
