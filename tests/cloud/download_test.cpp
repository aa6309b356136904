/*
 * Runs download_file against a local server and judges it by what it leaves behind: the target
 * directory, the log, the standard error and the requests the server recorded. DownloadTest gives
 * each test a directory to serve and a target path that does not exist yet; fetch makes the call
 * and hands back its result and error text. The result tells little: 1 means refused before any
 * transfer, while 0 also covers transfers that failed, so the failure tests look at the error text
 * and the directory.
 */
#include "cloud/download.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "storage/files.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// directory_iterator throws when dir is missing, so a test that expects an empty set also shows
// that the target directory was made before the download failed.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Bytes of every value, a zero among them, so that nothing may treat the body as text.
std::string binary_content(size_t size) {
  std::string s(size, '\0');
  // 131 shares no factor with 256, so 256 bytes in a row take 256 different values: i = 0 gives 7,
  // i = 1 gives 138, i = 2 gives 269 - 256 = 13, and the first zero comes at i = 211.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

class DownloadTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    served_ = make_dir("served");
    // Two levels are missing here, target and sub, so a download has to make both.
    target_ = dir_ + "/target/sub";
  }

  // download_file into the target directory, with what it writes to the standard error.
  int fetch(const std::string& url, const std::string& name, std::string& errors) {
    // Set through the lambda's reference capture, because stderr_of returns only the captured
    // text.
    int result = -1;
    errors = stderr_of([&] { result = download_file(url.c_str(), target_.c_str(), name.c_str()); });
    return result;
  }
  int fetch(const std::string& url, const std::string& name) {
    std::string errors;
    return fetch(url, name, errors);
  }

  std::string served_;
  std::string target_;  // not there until a download makes it
};

TEST_F(DownloadTest, StoresTheBodyUnchanged) {
  std::string content = binary_content(300 * 1024);
  write_file(served_ + "/firmware.bin", content);
  ConfigServer server(dir_, {"--serve", served_, "--chunk", "4096"});

  std::string errors;
  EXPECT_EQ(fetch(server.url() + "/firmware.bin", "firmware.bin", errors), 0);

  std::string path = target_ + "/firmware.bin";
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(entries(target_), std::set<std::string>{"firmware.bin"});  // no temporary file left
  // The message ends in a line break of its own and logged() adds the one that closes the log
  // line, so two in a row are searched for.
  EXPECT_TRUE(logged("DEBUG", "文件已下载到: " + path + "\n")) << log_text();
  EXPECT_THAT(errors, Not(HasSubstr("失败")));
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // libcurl sends no User-Agent unless it is given one, so this value has to be set by the
  // download itself.
  EXPECT_THAT(requests[0].header("User-Agent"), ElementsAre("libcurl-agent/1.0"));
}

TEST_F(DownloadTest, EmptyBodyMakesAnEmptyFile) {
  write_file(served_ + "/empty", "");
  ConfigServer server(dir_, {"--serve", served_});

  EXPECT_EQ(fetch(server.url() + "/empty", "empty"), 0);

  // Asserted first, since file_size throws on a path that is not there.
  ASSERT_TRUE(fs::is_regular_file(target_ + "/empty"));
  EXPECT_EQ(fs::file_size(target_ + "/empty"), 0u);
}

TEST_F(DownloadTest, PresentFileIsNotFetchedAgain) {
  write_file(served_ + "/map.dat", "first");
  ConfigServer server(dir_, {"--serve", served_});
  std::string url = server.url() + "/map.dat";
  ASSERT_EQ(fetch(url, "map.dat"), 0);
  // The served file changes between the two fetches, so a second download would show as "second"
  // in the target.
  write_file(served_ + "/map.dat", "second");

  EXPECT_EQ(fetch(url, "map.dat"), 0);

  std::string path = target_ + "/map.dat";
  EXPECT_EQ(read_file(path), "first");
  // The one request is the first fetch's: the check for a present file comes before the server is
  // asked.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(logged("WARN", "文件已存在: " + path + "\n跳过下载.\n")) << log_text();
}

struct RedirectCase {
  const char* name;
  const char* path;             // requested
  const char* content;          // stored, or null when nothing may be
  CURLcode error;               // written to the standard error when nothing is stored
  size_t requests;              // that reach the server
};

// Each hop is a request of its own: /older leads to /old and then /new.txt, three in all. The loop
// makes its first request and follows ten redirections, so eleven reach the server. The ftp case
// ends after the single reply that names the ftp address.
const RedirectCase kRedirects[] = {
    {"followed", "/old", "final body", CURLE_OK, 2},
    {"chain", "/older", "final body", CURLE_OK, 3},
    {"to_ftp_refused", "/ftp", nullptr, CURLE_UNSUPPORTED_PROTOCOL, 1},
    {"loop_stops_after_ten", "/loop", nullptr, CURLE_TOO_MANY_REDIRECTS, 11},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would appear as raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public DownloadTest, public testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FinalLocationDecides) {
  const RedirectCase& c = GetParam();
  write_file(served_ + "/new.txt", "final body");
  // Nothing listens there: a followed redirection would fail to connect instead.
  std::string ftp = "ftp://127.0.0.1:" + std::to_string(support::free_port()) + "/x";
  ConfigServer server(dir_, {"--serve", served_, "--redirect", "/old=/new.txt", "--redirect", "/older=/old",
                             "--redirect", "/ftp=" + ftp, "--redirect", "/loop=/loop"});

  std::string errors;
  EXPECT_EQ(fetch(server.url() + c.path, "got.txt", errors), 0);

  std::string path = target_ + "/got.txt";
  if (c.content) {
    EXPECT_EQ(read_file(path), c.content);
  } else {
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() 失败: ") + curl_easy_strerror(c.error) + "\n"));
  }
  EXPECT_EQ(server.requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectTest, testing::ValuesIn(kRedirects),
                         [](const testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  // The file exists and is readable, so a file: URL would succeed if that protocol were allowed.
  write_file(dir_ + "/secret", "a local file");
  const std::string urls[] = {"file://" + dir_ + "/secret",
                              "ftp://127.0.0.1:" + std::to_string(support::free_port()) + "/x"};

  // Both URLs use the name x: had the first stored a file, the second would be skipped as present
  // and its error text would be missing.
  for (const std::string& url : urls) {
    std::string errors;
  EXPECT_EQ(fetch(url, "x", errors), 0);
    EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() 失败: ") +
                                  curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL) + "\n")) << url;
  }
  EXPECT_THAT(entries(target_), IsEmpty());
}

TEST_F(DownloadTest, ErrorStatusStoresNothing) {
  ConfigServer server(dir_, {"--serve", served_});

  std::string errors;
  EXPECT_EQ(fetch(server.url() + "/missing.bin", "missing.bin", errors), 0);

  // For libcurl a 404 is by default a completed transfer, so the status has to be turned into a
  // failure; the message gives the status where other failures give libcurl's error text.
  EXPECT_THAT(errors, HasSubstr("curl_easy_perform() 失败: HTTP 404\n"));
  EXPECT_THAT(entries(target_), IsEmpty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// SIGXFSZ would end the process by default. With it ignored, the write that passes the limit fails
// with EFBIG instead, the error expected in the message.
TEST_F(DownloadTest, FailedWriteLeavesNoFile) {
  write_file(served_ + "/big.bin", binary_content(256 * 1024));
  ConfigServer server(dir_, {"--serve", served_});
  std::string url = server.url() + "/big.bin";
  ASSERT_EQ(create_directory_if_not_exists(target_.c_str()), 0);
  // A file size limit makes the write fail part way, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit goes down, since an unprivileged process could not raise a lowered hard
  // limit again. The 256 KiB body passes 64 KiB after a quarter.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  std::string errors;
  EXPECT_EQ(fetch(url, "big.bin", errors), 0);
  // Restored before the checks, because the limit holds for every file this process writes, the
  // log included.
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_THAT(errors, HasSubstr("写入文件失败 " + target_ + "/big.bin: " + strerror(EFBIG) + "\n"));
  EXPECT_THAT(entries(target_), IsEmpty());
}

TEST_F(DownloadTest, SilentServerIsGivenUpAfterTheTimeLimit) {
  ConfigServer server(dir_, {"--never-answer"});
  g_settings.http_connect_timeout_s = 1;
  g_settings.http_timeout_s = 1;

  std::string errors;
  EXPECT_EQ(fetch(server.url() + "/a", "a", errors), 0);

  EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() 失败: ") +
                                curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n"));
  EXPECT_THAT(entries(target_), IsEmpty());
}

TEST_F(DownloadTest, NameThatLeavesTheDirectoryIsRefused) {
  write_file(served_ + "/x", "body");
  ConfigServer server(dir_, {"--serve", served_});
  std::string url = server.url() + "/x";
  // The last name is wrong only in its length: 1100 characters exceed the 1023 bytes named in the
  // refusal.
  const std::string names[] = {"", ".", "..", "../x", "sub/x", "/x", std::string(1100, 'n')};

  for (const std::string& name : names) {
    EXPECT_EQ(fetch(url, name), 1) << name;
  }

  EXPECT_THAT(server.requests(), IsEmpty());
  // The name is checked before the directory is made, so not even target/sub may exist.
  EXPECT_FALSE(fs::exists(target_));
  // Where "../x" would have landed, counted from target/sub.
  EXPECT_FALSE(fs::exists(dir_ + "/target/x"));
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[ERROR] Download refused: file name '' is not a plain file name\n"));
  EXPECT_THAT(log, HasSubstr("[ERROR] Download refused: file name '../x' is not a plain file name\n"));
  EXPECT_THAT(log, HasSubstr("is longer than 1023 bytes\n"));
}

TEST_F(DownloadTest, DirectoryThatCannotBeMadeGivesOne) {
  write_file(dir_ + "/plain", "a file, not a directory");
  ConfigServer server(dir_, {"--serve", served_});

  // Called directly because fetch always uses target_. A directory cannot be made below a plain
  // file.
  EXPECT_EQ(download_file((server.url() + "/x").c_str(), (dir_ + "/plain/sub").c_str(), "x"), 1);

  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] 创建目录失败: " + dir_ + "/plain/sub"));
}

TEST_F(DownloadTest, SelfSignedServerIsRefused) {
  write_file(served_ + "/x", "body");
  std::vector<std::string> options = self_signed_https();
  options.insert(options.end(), {"--serve", served_});
  ConfigServer server(dir_, options);

  std::string errors;
  EXPECT_EQ(fetch(server.url() + "/x", "x", errors), 0);

  EXPECT_THAT(errors, HasSubstr(std::string("curl_easy_perform() 失败: ") +
                                curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + "\n"));
  EXPECT_THAT(entries(target_), IsEmpty());
  // The TLS handshake fails before any HTTP request is sent.
  EXPECT_THAT(server.requests(), IsEmpty());
}

// The download limit: a body of exactly download_max_mb is stored, one byte more is aborted
// with nothing left behind, whether its size is announced or it comes chunked.
TEST_F(DownloadTest, ABodyLargerThanTheLimitIsAbortedAndLeavesNothing) {
  g_settings.download_max_mb = 1;
  const size_t limit = 1024 * 1024;
  write_file(served_ + "/exact.bin", binary_content(limit));
  write_file(served_ + "/over.bin", binary_content(limit + 1));
  // With a Content-Length the excess is known before the body arrives; chunked, it shows only by
  // counting the bytes received.
  for (std::vector<std::string> chunking : {std::vector<std::string>{}, std::vector<std::string>{"--chunk", "65536"}}) {
    SCOPED_TRACE(chunking.empty() ? "with a Content-Length" : "chunked");
    // Without this, exact.bin from the first round would be found present in the second and its
    // download skipped.
    fs::remove_all(dir_ + "/target");
    std::vector<std::string> options = {"--serve", served_};
    options.insert(options.end(), chunking.begin(), chunking.end());
    ConfigServer server(make_dir(chunking.empty() ? "plain" : "chunked"), options);

    std::string errors;
    EXPECT_EQ(fetch(server.url() + "/over.bin", "over.bin", errors), 0);
    EXPECT_THAT(errors, HasSubstr("curl_easy_perform() 失败: larger than download_max_mb (1 MiB); nothing stored at " +
                                  target_ + "/over.bin\n"));
    EXPECT_THAT(entries(target_), IsEmpty());

    EXPECT_EQ(fetch(server.url() + "/exact.bin", "exact.bin", errors), 0);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 1 MiB.
    EXPECT_TRUE(read_file(target_ + "/exact.bin") == binary_content(limit));
    EXPECT_EQ(entries(target_), std::set<std::string>{"exact.bin"});
  }
}

}  // namespace
}  // namespace cloudtest
