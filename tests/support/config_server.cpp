/*
 * Runs the Python configuration server as a child process and reads back what it recorded. The
 * constructor forks and execs the script, then polls the port file until it has content; url()
 * builds the address from that port. The two processes meet in files under `dir_`: the port file,
 * requests.jsonl with one JSON record per line, and server.log. Because requests() parses the
 * record file anew at each call, a later call sees later requests. The destructor ends the child
 * and reaps it.
 */
#include "config_server.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support.h"

namespace support {
namespace {

// A missing key and a value that is not a string both give "": cJSON_IsString is false for null
// too.
std::string string_item(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// With WNOHANG, waitpid returns 0 while the child runs. A true result also reaps the child, so its
// id must not be signalled or waited for afterwards.
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::vector<std::string> RecordedRequest::header(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) values.push_back(h.second);
  return values;
}

ConfigServer::ConfigServer(const std::string& dir, const std::vector<std::string>& options) : dir_(dir) {
  std::string script = std::string(RCUNIT_SOURCE_DIR) + "/tools/config_server.py";
  std::vector<std::string> args = {script, "--port-file", dir_ + "/port", "--record", dir_ + "/requests.jsonl"};
  for (const std::string& o : options) {
    args.push_back(o);
    if (o == "--cert") https_ = true;
  }
  std::vector<char*> argv;
  // These pointers go into the strings of `args`, which must not grow or change from here until
  // the exec.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::string log = dir_ + "/server.log";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    if (in >= 0) dup2(in, STDIN_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails: _exit leaves without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(dir_ + "/port");
    if (!text.empty()) {
      port_ = std::stoi(text);
      return;
    }
    if (exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("config_server.py ended at start: " + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("config_server.py did not start listening: " + output());
}

ConfigServer::~ConfigServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string ConfigServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> ConfigServer::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(read_file(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> entry(cJSON_Parse(line.c_str()), &cJSON_Delete);
    if (!entry) throw std::runtime_error("unreadable request record: " + line);
    RecordedRequest r;
    r.method = string_item(entry.get(), "method");
    r.path = string_item(entry.get(), "path");
    r.body = string_item(entry.get(), "body");
    const cJSON* header = nullptr;
    // Each header is an array of two strings, [name, value], which keeps repeated names apart and
    // in order. A record without "headers" gives an empty list.
    cJSON_ArrayForEach(header, cJSON_GetObjectItemCaseSensitive(entry.get(), "headers")) {
      const cJSON* name = cJSON_GetArrayItem(header, 0);
      const cJSON* value = cJSON_GetArrayItem(header, 1);
      if (!cJSON_IsString(name) || !cJSON_IsString(value)) throw std::runtime_error("unreadable header: " + line);
      r.headers.emplace_back(name->valuestring, value->valuestring);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string ConfigServer::output() const { return read_file(dir_ + "/server.log"); }

}  // namespace support
