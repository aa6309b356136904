// Debian with a real systemd for the tests that need the service manager itself: the package
// installed as on a unit, the service started at boot, its readiness, its watchdog, its restarts
// and stops. A root is made once per build directory (scripts/make-systemd-root); each test boots
// a copy of its own with systemd-nspawn, on the host's network, so that the unit inside reaches
// the test's broker on loopback. Needs root and systemd-nspawn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

namespace support {

// Makes the root from the package's dependencies, or finds it made: "" when it is ready, else why
// it cannot be made or run here (for GTEST_SKIP: no root, no systemd-nspawn, no cgroups to run a
// container in), also when debootstrap failed (a making that failed is
// not tried again for every test). Throws, with the script's output, on any other failure.
std::string systemd_root_prepare(const std::string& root, const std::string& deb);

// Whether a systemd test can run: "" when it can. Otherwise why: with `skip` set when this
// machine cannot host the container (systemd_root_prepare's reasons), without it when the package
// is missing or older than the program (ctest builds it first: the tests are to run through it).
std::string systemd_tests_ready(const std::string& root, const std::string& deb, const std::string& program,
                                bool& skip);

struct CommandResult {
  int status = -1;  // the exit status; -1 when killed at its deadline or by a signal
  std::string out, err;
};

// Runs a program of the host to its end, its output in files of its own; killed (its whole
// process group) at the deadline.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A copy of the root, booted and halted by this test. Everything it makes goes at its end, also
// when the test fails: the container's processes (by the IDs of its own cgroups), the cgroups,
// the copy. A test process that dies first takes its containers with it (GroupGuard), and the
// next container of the build directory removes what such a process left.
class Container {
 public:
  explicit Container(const std::string& root);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The host's path of a path inside the container.
  std::string path(const std::string& inside) const;

  // Installs a package as dpkg -i does, maintainer scripts included: before the boot through
  // dpkg --root (nothing starts: the scripts see no running systemd), while running inside
  // (postinst starts or restarts the service).
  CommandResult install(const std::string& deb);

  // Boots the copy (systemd-nspawn --boot, in cgroups of its own) and returns once the
  // container's systemd runs; throws, with nspawn's output, when it does not within 60 s.
  // The arguments go to the container's systemd (systemd.wants=..., systemd.log_level=...).
  void boot(const std::vector<std::string>& systemd_args = {});
  bool running();
  // Waits for the end of the boot: "running" or "degraded", or what systemd last said when
  // neither came within the deadline.
  std::string wait_booted(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  // Runs a command inside (nsenter into every namespace of the container's PID 1).
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // `systemctl show UNIT -p PROPERTY --value`; "" when systemctl fails.
  std::string unit_property(const std::string& unit, const std::string& property);

  // The journal of one unit (the program's own output and what systemd says about it), or the
  // whole journal for "", message texts only; read from the copy's /var/log/journal, so also
  // after the halt.
  std::string journal(const std::string& unit = "") const;
  // What systemd-nspawn wrote (the console).
  std::string console() const;

  // Halts the container: SIGTERM to systemd-nspawn, which shuts its systemd down; SIGKILL to it
  // and to every process of its cgroups at the deadline. true when it halted by itself. The copy
  // stays until the container's end and boots again. A deadline of 0 kills at once; it is no
  // power cut: what the processes wrote is in the host's page cache and survives.
  bool stop(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  void end_processes();
  void remove_cgroups();
  std::string root_;
  TempDir dir_;  // the copy (root/) and the outputs
  std::vector<std::string> cgroups_;  // one in each cgroup hierarchy that nspawn uses
  std::string machine_;               // nspawn's name for it, unique on the machine
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;  // the container's PID 1, as the host sees it
  bool ended_ = true;
  GroupGuard nspawn_guard_, leader_guard_;
};

}  // namespace support
