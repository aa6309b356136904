// Network faults for the tests: two private network namespaces joined by a veth pair, an nft
// table that cuts one of them off, code and programs run inside a namespace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace support {

// Namespaces `a` and `b`, each holding one end of a veth pair (named as its namespace) and
// its loopback, both up: a at 10.213.0.2/24, b at 10.213.0.1/24. The names are the prefix,
// this process's id and a counter, so parallel tests never share one. Deleting the
// namespaces takes their veth ends and nft tables with them. Leftovers of a test process that
// died before its clean-up (same prefix, a process id no longer alive) are removed first.
class NetnsPair {
 public:
  explicit NetnsPair(const std::string& prefix);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  static constexpr const char* kAddressA = "10.213.0.2";
  static constexpr const char* kAddressB = "10.213.0.1";
  // Drops every packet a sends or receives on its veth end (an nft table in a); mend() deletes
  // the table again.
  void cut();
  void mend();
  // Limits what b sends to a to this many kilobits a second, as a slow link does (a token
  // bucket on b's veth end); what a sends goes as fast as before. It goes with the namespaces.
  void slow(int kbit);

 private:
  void remove();
  std::string prefix_, a_, b_, table_;
  bool cut_ = false;
};

// Runs fn on a thread that has entered the named namespace and waits for it; sockets it opens,
// threads it starts and processes it forks live in that namespace. An exception in fn is
// thrown again here.
void in_netns(const std::string& name, const std::function<void()>& fn);

// A program as a child process (in the caller thread's network namespace) in a process group
// of its own (`spawn`), its output in files; ended with its group at the end of its scope, or
// by the group's watcher when the test process dies first.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& out, const std::string& err);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  GroupGuard guard_;
};

}  // namespace support
