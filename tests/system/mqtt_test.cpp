// The unit driven as the controlling application drives it: through a real broker, watching
// the simulated board's trace and what the unit publishes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <thread>

#include "broker.h"
#include "config_server.h"
#include "support.h"

using namespace std::chrono_literals;
using support::Broker;
using support::MqttClient;
using support::TempDir;
using support::Unit;

namespace {

const std::string kId = "AB0101CDEFGHIJ";

std::string drive(int mode, int val, int type = 3) { return support::drive_command(mode, val, {}, type); }
std::string pin(int pin, int val) { return support::pin_command(pin, val); }

class Live : public ::testing::Test {
 protected:
  void start(const std::string& id = kId, std::map<std::string, std::string> env = {}, bool wait_connected = true) {
    support::write_file(dir.file("Deviceld.txt"), id + "\n");
    support::write_file(dir.file("version.conf"), "1.0.0\n");
    for (const auto& setting : broker->unit_env()) env.insert(setting);
    env.emplace("RCUNIT_SIM_TRACE", dir.file("trace.vcd"));
    unit = std::make_unique<Unit>(dir.path() + "/", env);
    topic = "app2dev/" + id;
    if (wait_connected) {
      ASSERT_TRUE(connected(1)) << unit->err();
    }
  }
  bool connected(int times) {
    return support::wait_until([&] { return support::log_count(dir.path(), "DEBUG", "Connected to broker") >= times; }, 40s);
  }
  // The last duty or level the trace shows for a signal, -1 before any.
  long last(const std::string& signal) { return support::vcd_last(dir.file("trace.vcd"), signal); }
  std::vector<support::Change> changes(const std::string& signal) { return support::read_vcd(dir.file("trace.vcd"))[signal]; }
  // Publishes until the effect shows: the first commands may overtake the unit's subscription.
  bool command_until(const std::string& payload, const std::function<bool()>& effect) {
    return support::wait_until([&] {
      app->publish(topic, payload);
      return support::wait_until(effect, 500ms);
    }, 20s, 0ms);
  }
  bool logged(const std::string& level, const std::string& message) { return support::log_has(dir.path(), level, message); }

  TempDir dir;
  std::unique_ptr<Broker> broker = std::make_unique<Broker>();
  std::unique_ptr<MqttClient> app = std::make_unique<MqttClient>(*broker);
  std::unique_ptr<Unit> unit;
  std::string topic;
};

TEST_F(Live, ADriveCommandMovesTheUnitAndSilenceStopsIt) {
  start();
  EXPECT_TRUE(logged("DEBUG", "Connected to broker"));
  ASSERT_TRUE(command_until(drive(1, 50), [&] { return last("pwm21") == 71; }));
  // No further command: the watchdog returns the throttle to its middle.
  EXPECT_TRUE(support::wait_until([&] { return last("pwm21") == 75; }, 5s));
  auto c = changes("pwm21");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c.back().value, 75);
  EXPECT_EQ(c[c.size() - 2].value, 71);
  // About half a second after the command, never before four ticks.
  EXPECT_GE(c.back().t - c[c.size() - 2].t, 300000u);
}

TEST_F(Live, CommandsEveryThreeHundredMillisecondsKeepItMoving) {
  start();
  ASSERT_TRUE(command_until(drive(3, 45), [&] { return last("pwm2") == 86; }));
  size_t before = changes("pwm2").size();
  for (int i = 0; i < 10; ++i) {
    app->publish(topic, drive(3, 45));
    std::this_thread::sleep_for(300ms);
  }
  // Full left (duty 125) right after the last: its change follows the 86 directly unless the
  // steering moved (to its middle, 75) while the commands kept coming.
  app->publish(topic, drive(3, 120));
  ASSERT_TRUE(support::wait_until([&] { return last("pwm2") == 125; }, 5s));
  auto c = changes("pwm2");
  EXPECT_EQ(c.size(), before + 1) << "the steering moved while commands kept coming";
  EXPECT_EQ(c[c.size() - 2].value, 86);
  EXPECT_TRUE(support::wait_until([&] { return last("pwm2") == 75; }, 5s));
}

TEST_F(Live, APinCommandSwitchesAnOutputUntilTheWatchdogRests) {
  start();
  ASSERT_TRUE(command_until(pin(23, 1), [&] { return last("gpio23") == 1; }));
  EXPECT_TRUE(support::wait_until([&] { return last("gpio23") == 0; }, 5s));
  EXPECT_TRUE(logged("DEBUG", "进入引脚控制"));
}

TEST_F(Live, TheSubscriptionIsRenewedAfterTheBrokerRestarts) {
  start();
  ASSERT_TRUE(command_until(drive(1, 50), [&] { return last("pwm21") == 71; }));
  broker->stop();
  broker->start();
  ASSERT_TRUE(connected(2)) << "no reconnection";
  app = std::make_unique<MqttClient>(*broker);
  ASSERT_TRUE(command_until(drive(2, 200), [&] { return last("pwm21") == 89; }));
}

TEST_F(Live, ABrokerThatComesLateIsReached) {
  broker->stop();
  start(kId, {}, false);
  ASSERT_TRUE(support::wait_until([&] { return logged("WARN", "Failed to connect to broker: Connection refused"); }, 30s));
  broker->start();
  ASSERT_TRUE(connected(1));
  app = std::make_unique<MqttClient>(*broker);
  ASSERT_TRUE(command_until(drive(1, 200), [&] { return last("pwm21") == 55; }));
}

TEST_F(Live, ARetainedCommandIsIgnored) {
  app->publish(topic.empty() ? "app2dev/" + kId : topic, drive(1, 50), true);
  start();
  EXPECT_TRUE(support::wait_until([&] { return logged("WARN", "Ignored a retained command on app2dev/" + kId); }, 10s));
  EXPECT_NE(last("pwm21"), 71);
}

TEST_F(Live, EveryKindOfCommandActsOrIsRefused) {
  start();
  // type 1: the reboot command
  ASSERT_TRUE(command_until(drive(0, 0, 1), [&] { return support::exists(dir.file("reboots")); }));
  EXPECT_TRUE(support::wait_until([&] { return logged("DEBUG", "重启成功"); }));
  // type 2: the camera refresh, with no browser window here
  ASSERT_TRUE(command_until(drive(0, 0, 2), [&] { return logged("DEBUG", "刷新成功"); }));
  // not JSON
  app->publish(topic, "{nonsense");
  EXPECT_TRUE(support::wait_until([&] { return logged("ERROR", "Error before: [onsense]"); })) << support::read_file(dir.file("log/log.log"));
  // a download description
  app->publish(topic, R"({"down":{"site":{"name":"n","url":"u"}}})");
  EXPECT_TRUE(support::wait_until([&] { return logged("DEBUG", "接收到dowwnload下载"); }));
  // an item without its rule
  app->publish(topic, R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"val":9},"pin_setctrl":{}}})");
  EXPECT_TRUE(support::wait_until([&] { return logged("WARN", "Command dropped: pwm_ctrl.type is missing"); }));
  // a refused rename
  app->publish(topic, R"({"device_id":{"id":"short","date":"202612211015"}})");
  EXPECT_TRUE(support::wait_until([&] { return logged("ERROR", "Rename refused: the ID has 5 characters, not 14"); }));
  // the rename: backup, new ID, reboot
  app->publish(topic, R"({"device_id":{"id":"XY0202CDEFGHIJ","date":"202612211015"}})");
  EXPECT_TRUE(support::wait_until([&] { return support::read_file(dir.file("Deviceld.txt")) == "XY0202CDEFGHIJ"; }));
  EXPECT_EQ(support::read_file(dir.file("deviceback/Deviceld.txt.202612211015")), kId + "\n");
  EXPECT_TRUE(support::wait_until([&] { return support::read_file(dir.file("reboots")) == "reboot\nreboot\n"; }));
}

class Credentials : public Live {
 protected:
  Credentials() {
    broker = std::make_unique<Broker>("unit", "right-password");
    app = std::make_unique<MqttClient>(broker->port(), "unit", "right-password");
  }
};

TEST_F(Credentials, RightOnesConnect) {
  start(kId, {{"RCUNIT_BROKER_USER", "unit"}, {"RCUNIT_BROKER_PASSWORD", "right-password"}});
  ASSERT_TRUE(command_until(drive(1, 50), [&] { return last("pwm21") == 71; }));
  EXPECT_EQ(support::read_file(dir.file("log/log.log")).find("right-password"), std::string::npos);
}

TEST_F(Credentials, WrongOnesAreReportedWithoutHammeringTheBroker) {
  int ours = broker->connection_attempts();  // the test's own client and the broker's start
  start(kId, {{"RCUNIT_BROKER_USER", "unit"}, {"RCUNIT_BROKER_PASSWORD", "wrong-password"}}, false);
  ASSERT_TRUE(support::wait_until([&] { return logged("FATAL", "Connection failed"); }, 30s));
  EXPECT_TRUE(support::wait_until([&] { return unit->err().find("Connection failed with code ") != std::string::npos; }));
  EXPECT_FALSE(logged("DEBUG", "Connected to broker"));
  // Three refusals, each logged as it comes, on the unit's own clock at least a back-off step
  // (2 s growing to 10 s) apart: one attempt per step, not thousands.
  ASSERT_TRUE(support::wait_until([&] { return support::log_count(dir.path(), "FATAL", "Connection failed") >= 3; }, 60s));
  std::vector<int64_t> at = support::log_times_ms(dir.path(), "FATAL", "Connection failed");
  ASSERT_GE(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1500) << "refusal " << i;
  // Beside the refused ones: a look whether the broker listens, and one not yet logged.
  int n = broker->connection_attempts() - ours;
  EXPECT_LE(n, static_cast<int>(at.size()) + 2) << broker->log().substr(0, 2000);
  EXPECT_GE(n, 3);
  EXPECT_FALSE(logged("DEBUG", "Connected to broker"));
  EXPECT_EQ(support::read_file(dir.file("log/log.log")).find("wrong-password"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Live, ReportsOnBothTopicsEveryFewSeconds) {
  support::write_file(dir.file("thermal"), "45678\n");
  MqttClient watcher(*broker);
  watcher.subscribe("dev2app/" + kId);
  watcher.subscribe(kId);
  start();
  ASSERT_TRUE(support::wait_until([&] { return watcher.messages_on("dev2app/" + kId).size() >= 2; }, 60s));
  ASSERT_TRUE(support::wait_until([&] { return !watcher.messages_on(kId).empty(); }, 10s));
  std::string report = watcher.messages_on(kId).front().payload;
  EXPECT_EQ(watcher.messages_on("dev2app/" + kId).front().payload, report);
  std::regex shape(R"(\{"body":\{"ip":"\d+\.\d+\.\d+\.\d+","ID":"app2dev/AB0101CDEFGHIJ","V:":"12\.00","I:":"0\.50",)"
                   R"("Tem:":"45\.68°C","version":"1\.0\.0\\n"\},"head":\{"message_type":1\}\})");
  EXPECT_TRUE(std::regex_match(report, shape)) << report;
}

TEST_F(Live, ALowBatteryPulsesTheAlarmOutputsWhileIdle) {
  support::ConfigServer service(dir.path(), {"--reply", R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,)"
                                                        R"("warn_voltage":11.1,"err_voltage":10.5,"shot_speed":0.5}})"});
  support::write_file(dir.file("sim_ina226"), "bus_voltage = 10.0\n");
  MqttClient watcher(*broker);
  watcher.subscribe("dev2app/" + kId);
  start(kId, {{"RCUNIT_CONFIG_URL", service.url()}});
  ASSERT_TRUE(support::wait_until([&] { return watcher.messages_on("dev2app/" + kId).size() >= 2; }, 60s));
  EXPECT_NE(watcher.messages().back().payload.find(R"("V:":"10.00")"), std::string::npos);
  EXPECT_TRUE(support::wait_until([&] { return support::log_count(dir.path(), "WARN", "换电警告") >= 2; }, 10s));
  // Each report switches the three outputs on; the idle watchdog switches them off again.
  auto pulses = [&](const char* pin) {
    auto c = changes(pin);
    int n = 0;
    for (size_t i = 1; i < c.size(); ++i) n += c[i - 1].value == 1 && c[i].value == 0;
    return n;
  };
  for (const char* pin : {"gpio16", "gpio20", "gpio22"})
    EXPECT_TRUE(support::wait_until([&] { return pulses(pin) >= 2; }, 10s)) << pin << ": " << pulses(pin);
  // A healthy battery again: no more alarms.
  support::write_file(dir.file("sim_ina226"), "bus_voltage = 12.4\n");
  int warnings = support::log_count(dir.path(), "WARN", "换电警告");
  ASSERT_TRUE(support::wait_until([&] { return watcher.messages().back().payload.find(R"("V:":"12.40")") != std::string::npos; }, 20s));
  // Two more reports of the healthy battery, each of which would have sounded the alarm.
  size_t healthy = watcher.messages().size();
  ASSERT_TRUE(support::wait_until([&] { return watcher.messages().size() >= healthy + 2; }, 30s));
  EXPECT_LE(support::log_count(dir.path(), "WARN", "换电警告"), warnings + 1);
}

}  // namespace

namespace {

class Tls : public ::testing::Test {
 protected:
  Tls() {
    support::make_tls_files(good.path());
    support::make_tls_files(other.path());
    broker = std::make_unique<Broker>("", "", good.path());
  }
  TempDir good, other, dir;
  std::unique_ptr<Broker> broker;
};

TEST_F(Tls, TheBrokersCertificateIsCheckedAgainstTheCaFile) {
  support::write_file(dir.file("Deviceld.txt"), kId + "\n");
  auto env = broker->unit_env();
  env["RCUNIT_BROKER_CAFILE"] = good.file("ca.crt");
  Unit unit(dir.path() + "/", env);
  EXPECT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "DEBUG", "Connected to broker"); }, 40s))
      << support::read_file(dir.file("log/log.log"));
}

TEST_F(Tls, ABrokerSignedByAnotherCaIsRefused) {
  support::write_file(dir.file("Deviceld.txt"), kId + "\n");
  auto env = broker->unit_env();
  env["RCUNIT_BROKER_CAFILE"] = other.file("ca.crt");
  Unit unit(dir.path() + "/", env);
  ASSERT_TRUE(support::wait_until([&] { return support::log_has(dir.path(), "INFO", "Mqttbeat start"); }, 30s));
  // A second attempt: the first one has ended, refused.
  EXPECT_TRUE(support::wait_until([&] { return broker->logged_tls_refusal() && broker->connection_attempts() >= 2; }, 60s))
      << broker->log();
  EXPECT_FALSE(support::log_has(dir.path(), "DEBUG", "Connected to broker"));
}

}  // namespace

namespace {

TEST_F(Live, ATankIdSelectsTheTankAndTheServiceSetsTheShotSpeed) {
  support::ConfigServer service(dir.path(), {"--reply", R"({"errCode":0,"errMsg":"ok","data":{"shot_speed":0.3}})"});
  const std::string tank = "AB0202CDEFGHIJ";
  start(tank, {{"RCUNIT_CONFIG_URL", service.url()}});
  EXPECT_TRUE(logged("INFO", "使用型号0202"));
  EXPECT_TRUE(logged("INFO", "1:app2dev/" + tank + ",2:dev2app/" + tank + ",3:" + tank));
  EXPECT_TRUE(logged("DEBUG", "shot_speed_value: 0.30"));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].body, R"({"device_id":")" + tank + R"("})");
  // Pin 27 is the tank's software-PWM output: switched on at the configured fraction.
  ASSERT_TRUE(command_until(pin(27, 1), [&] { return last("softpwm27") == 30; }));
  EXPECT_TRUE(support::wait_until([&] { return last("softpwm27") == 0; }, 5s));
  // And the tank drives: mode 1 on the right channel.
  ASSERT_TRUE(command_until(drive(1, 200), [&] { return last("pwm2") == 94; }));
}

}  // namespace
