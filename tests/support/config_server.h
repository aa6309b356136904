// tools/config_server.py run as a child process for as long as the object lives: a real local
// HTTP(S) server for the configuration request and downloads.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace support {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The values of every header of that name (any letter case).
  std::vector<std::string> header(const std::string& name) const;
};

class ConfigServer {
 public:
  // Starts the server with its port file, request record and output in `dir`, passing `options`
  // (see tools/config_server.py --help), and waits until it listens. Throws when it does not.
  ConfigServer(const std::string& dir, const std::vector<std::string>& options = {});
  ~ConfigServer();
  ConfigServer(const ConfigServer&) = delete;
  ConfigServer& operator=(const ConfigServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or https when started with --cert.
  std::string url() const;
  // Every request received so far.
  std::vector<RecordedRequest> requests() const;
  // What the server wrote to its standard output and error.
  std::string output() const;

 private:
  std::string dir_;
  bool https_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace support
