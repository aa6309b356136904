// The camera page on a real desktop, opened by the running unit and reloaded over MQTT.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>

#include "broker.h"
#include "camera_fixture.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

int thread_count(pid_t pid) {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), &closedir);
  while (dirent* e = tasks ? readdir(tasks.get()) : nullptr) n += e->d_name[0] != '.';
  return n;
}

// The log's last lines, without those that every message of a flood writes.
std::string log_tail(const std::string& base_dir) {
  std::vector<std::string> kept;
  for (const std::string& line : support::log_lines(base_dir)) {
    if (line.find("刷新成功") == std::string::npos && line.find("message_type") == std::string::npos &&
        line.find("merged into it") == std::string::npos)
      kept.push_back(line);
  }
  std::string out;
  for (size_t i = kept.size() > 40 ? kept.size() - 40 : 0; i < kept.size(); ++i) out += kept[i] + "\n";
  return out;
}

TEST(CameraThroughTheBroker, OpensThePageAndReloadsItOnCommand) {
  std::string missing = support::camera_programs_missing();
  if (!missing.empty()) GTEST_SKIP() << "not installed here: " << missing;
  support::CameraDesk desk;
  support::Broker broker;
  support::MqttClient app(broker);
  support::TempDir dir;
  const std::string id = "AB0401CDEFGHIJ";
  support::write_file(dir.file("Deviceld.txt"), id + "\n");
  auto env = desk.settings_env();
  for (const auto& [key, value] : broker.unit_env()) env[key] = value;
  support::Unit unit(dir.path() + "/", env);

  std::string target = "/?dev=" + id;
  ASSERT_TRUE(support::wait_until([&] { return desk.page().count(target) >= 1; }, 60s))
      << support::read_file(dir.file("log/log.log")) << unit.err();
  ASSERT_TRUE(support::wait_until([&] { return !desk.display().windows().empty(); }, 30s));
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "DEBUG", "Connected to broker"); }, 30s));

  const std::string refresh = support::plain_command(2);
  // The first command may overtake the unit's subscription: repeat until the page reloads.
  EXPECT_TRUE(support::wait_until([&] {
    app.publish("app2dev/" + id, refresh);
    return support::wait_until([&] { return desk.page().count(target) >= 2; }, 3s);
  }, 40s, 0ms)) << support::read_file(dir.file("log/log.log")) << desk.browser_output();
  EXPECT_TRUE(support::log_has(dir.path(), "DEBUG", "刷新成功"));

  // A flood of reloads is merged into the one that waits: no thread per request, and the page
  // is reloaded after it.
  const int threads_before = thread_count(unit.pid());
  const int loads_before = desk.page().count(target);
  const int handled_before = support::log_count(dir.path(), "DEBUG", "刷新成功");
  constexpr int kFlood = 500;
  for (int i = 0; i < kFlood; ++i) app.publish("app2dev/" + id, refresh);
  // Each message logs it once when handled, each reload once more.
  EXPECT_TRUE(support::wait_until(
      [&] { return support::log_count(dir.path(), "DEBUG", "刷新成功") >= handled_before + kFlood; }, 60s));
  EXPECT_LE(thread_count(unit.pid()), threads_before + 1);
  // xdotool's search dies when a window goes away under it, and the browser makes and drops
  // hidden windows: ask again until the page reloads.
  EXPECT_TRUE(support::wait_until([&] {
    if (support::wait_until([&] { return desk.page().count(target) > loads_before; }, 3s)) return true;
    app.publish("app2dev/" + id, refresh);
    return false;
  }, 40s, 0ms)) << unit.out() << log_tail(dir.path()) << desk.browser_output();
  EXPECT_TRUE(unit.running());
  EXPECT_TRUE(desk.end_browser());
}

}  // namespace
