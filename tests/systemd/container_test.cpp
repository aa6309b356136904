// The harness's own promise (tests/support/systemd_root.h): a container that does not halt in
// time is killed, nothing of it outlives the test (no process, no cgroup, no copy), and until
// then its copy boots again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "support.h"
#include "systemd_root.h"

using namespace std::chrono_literals;

namespace {

const std::string kOurs = "rcunit-systemd-test-" + std::to_string(getpid()) + "-";

// Cgroups, copies and processes named after this test process, in these directories.
std::vector<std::string> ours_in(const std::vector<std::string>& dirs) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const std::string& dir : dirs) {
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().rfind(kOurs, 0) == 0) found.push_back(entry.path());
    }
  }
  return found;
}

// The processes in a cgroup named after this test process.
std::vector<std::string> our_processes() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (support::read_file("/proc/" + name + "/cgroup").find(kOurs) != std::string::npos) found.push_back(name);
  }
  return found;
}

TEST(SystemdContainer, OneKilledAtItsDeadlineLeavesNothingBehindAndBootsAgain) {
  std::string why = support::systemd_root_prepare(RCUNIT_SYSTEMD_ROOT, RCUNIT_TEST_PACKAGE);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string parent = std::filesystem::path(RCUNIT_SYSTEMD_ROOT).parent_path();
  const std::vector<std::string> places = {"/sys/fs/cgroup", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified",
                                           "/run/systemd/nspawn/propagate"};
  {
    support::Container container(RCUNIT_SYSTEMD_ROOT);
    container.boot();
    std::string state = container.wait_booted();
    ASSERT_TRUE(state == "running" || state == "degraded") << state << "\n" << container.console();
    support::CommandResult r = container.run({"sh", "-c", "echo inside; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "inside\n");
    // A command past its deadline is killed.
    EXPECT_EQ(container.run({"sleep", "600"}, 200ms).status, -1);
    ASSERT_FALSE(our_processes().empty()) << "the container's processes are not in cgroups of their own";
    ASSERT_FALSE(ours_in(places).empty());

    // No time to halt: nspawn and what is left in the container's cgroups are killed.
    container.stop(0ms);
    EXPECT_FALSE(container.running());
    // Killed ones go once reaped: the container's PID 1 last, after every process of its PID
    // namespace, among them a command killed at its deadline, whose reaper is this machine's
    // init.
    EXPECT_TRUE(support::wait_until([] { return our_processes().empty(); }, 30s));
    EXPECT_EQ(ours_in(places), std::vector<std::string>{});
    ASSERT_EQ(ours_in({parent}).size(), 1u) << "the copy, until the container's end";

    // The copy boots again, as a unit does after its power was cut, and halts by itself.
    container.boot();
    state = container.wait_booted();
    EXPECT_TRUE(state == "running" || state == "degraded") << state << "\n" << container.console();
    support::CommandResult boots = container.run({"journalctl", "--list-boots", "--no-pager", "--quiet"});
    EXPECT_EQ(std::count(boots.out.begin(), boots.out.end(), '\n'), 2) << boots.out << boots.err;
    EXPECT_TRUE(container.stop()) << container.console();
  }
  EXPECT_EQ(ours_in({parent}), std::vector<std::string>{});
}

}  // namespace
