// Stale commands after network faults: the unit behind a partition (network namespaces and
// nft), a frozen broker (SIGSTOP), and senders whose clocks are off or step back. A sender
// stamps each command with its own clock; the simulated board's trace shows what moved.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "netns.h"
#include "support.h"

using namespace std::chrono_literals;
using support::MqttClient;
using support::NetnsPair;
using support::Process;
using support::TempDir;
using support::Unit;

namespace {

const std::string kId = "AB0101CDEFGHIJ";
const std::string kTopic = "app2dev/" + kId;
// Car 0101's throttle (pwm21) rests at 75; a forward command's value sets the duty.
constexpr int kDrive71 = 50, kDrive65 = 120, kDrive55 = 200;
constexpr long kRest = 75;
const std::string kStale = "[WARN] Command dropped: stale, ";

// The sender's clock: milliseconds since 1970, as a sender on another machine stamps them.
int64_t sender_clock_ms() { return support::epoch_ms(); }

std::string forward(int val, bool stamped, int64_t ts, const std::string& driver) {
  support::Head head;
  if (stamped) head.ts(ts);
  if (!driver.empty()) head.driver(driver);
  return support::drive_command(1, val, head);
}

// Publishes a forward drive command every 100 ms while a value is set, and counts them per
// value. Once send() or pause() returns, no command of the old kind follows.
class Sender {
 public:
  explicit Sender(MqttClient& client, std::string driver = "") : client_(client), driver_(std::move(driver)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Sender() {
    {
      std::lock_guard<std::mutex> g(lock_);
      running_ = false;
    }
    wake_.notify_all();
    thread_.join();
  }
  // From now on: this value, stamped (or not) with the sender's clock moved by the offset.
  void send(int val, bool stamped = true, int64_t clock_offset_ms = 0) {
    std::lock_guard<std::mutex> g(lock_);
    val_ = val;
    stamped_ = stamped;
    offset_ = clock_offset_ms;
  }
  void pause() { send(0); }
  // One command now with this stamp, between the regular ones.
  void once(int val, int64_t ts) {
    std::lock_guard<std::mutex> g(lock_);
    client_.publish(kTopic, forward(val, true, ts, driver_));
  }
  int sent(int val) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sent_.find(val);
    return it == sent_.end() ? 0 : it->second;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    while (running_) {
      if (val_ != 0) {
        client_.publish(kTopic, forward(val_, stamped_, sender_clock_ms() + offset_, driver_));
        ++sent_[val_];
      }
      wake_.wait_for(g, 100ms, [this] { return !running_; });
    }
  }

  MqttClient& client_;
  const std::string driver_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool running_ = true;
  int val_ = 0;
  bool stamped_ = true;
  int64_t offset_ = 0;
  std::map<int, int> sent_;
  std::thread thread_;
};

std::vector<long> duties(const std::vector<support::Change>& changes) {
  std::vector<long> out;
  for (const auto& c : changes) out.push_back(c.value);
  return out;
}

std::string shown(const std::vector<long>& v) {
  std::ostringstream s;
  for (long x : v) s << x << ' ';
  return s.str();
}

// From the last `driving` duty before the first `fresh` one, the throttle shows the rest and
// nothing else until `fresh`.
::testing::AssertionResult rested_until(const std::vector<long>& v, long driving, long fresh) {
  auto first_fresh = std::find(v.begin(), v.end(), fresh);
  if (first_fresh == v.end()) return ::testing::AssertionFailure() << "never " << fresh << ": " << shown(v);
  auto last_driving = std::find(std::make_reverse_iterator(first_fresh), v.rend(), driving);
  if (last_driving == v.rend()) return ::testing::AssertionFailure() << "no " << driving << " before " << fresh << ": " << shown(v);
  auto from = last_driving.base();  // just after the last `driving`
  if (from == first_fresh) return ::testing::AssertionFailure() << "no rest before " << fresh << ": " << shown(v);
  for (auto it = from; it != first_fresh; ++it) {
    if (*it != kRest) return ::testing::AssertionFailure() << "moved to " << *it << " before " << fresh << ": " << shown(v);
  }
  return ::testing::AssertionSuccess();
}

// A log line's time in milliseconds (only differences count).
int64_t line_ms(const std::string& line) {
  std::tm t{};
  int ms = 0;
  if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec,
             &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

// Now, written as the log writes its times.
std::string wall_clock_text() {
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return text + std::string(".") + std::to_string(1000 + ms).substr(1);
}

// What every scenario needs: a broker whose process the test holds, a sender's client, the
// unit, its trace and log.
class Scene : public ::testing::Test {
 protected:
  // The broker's listener line decides where it listens.
  void start_broker(const std::string& listener) {
    support::write_file(dir.file("mosquitto.conf"),
                        listener + "\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n");
    broker = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", dir.file("mosquitto.conf")},
                                       dir.file("mosquitto.out"), dir.file("mosquitto.err"));
    ASSERT_TRUE(support::wait_until([&] { return broker_log().find(" running") != std::string::npos; }))
        << broker_log();
  }
  void start_unit(std::map<std::string, std::string> env) {
    std::filesystem::create_directories(dir.file("unit"));
    support::write_file(dir.file("unit/Deviceld.txt"), kId + "\n");
    env.emplace("RCUNIT_SIM_TRACE", dir.file("trace.vcd"));
    unit = std::make_unique<Unit>(dir.file("unit") + "/", env);
  }
  // After the unit is up: the first commands may overtake its subscription, so the sender
  // keeps sending until the car moves, then falls silent until the car rests.
  void warm_up() {
    ASSERT_TRUE(support::wait_until([&] { return connections() >= 1; }, 40s)) << unit->err();
    sender->send(kDrive71, false);
    ASSERT_TRUE(support::wait_until([&] { return last() == 71; }, 20s)) << unit->err();
    sender->pause();
    ASSERT_TRUE(support::wait_until([&] { return last() == kRest; }));
  }

  std::string broker_log() const { return support::read_file(dir.file("mosquitto.err")); }
  std::vector<long> throttle() const { return duties(support::read_vcd(dir.file("trace.vcd"))["pwm21"]); }
  long last() const {
    auto v = throttle();
    return v.empty() ? -1 : v.back();
  }
  int shows(long duty) const {
    auto v = throttle();
    return static_cast<int>(std::count(v.begin(), v.end(), duty));
  }
  std::vector<std::string> log() const { return support::log_lines(dir.file("unit")); }
  // Log lines from line `from` on holding the text.
  std::vector<std::string> log_with(const std::string& text, size_t from = 0) const {
    std::vector<std::string> out;
    auto lines = log();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }
  int stale_drops(size_t from = 0) const { return static_cast<int>(log_with(kStale, from).size()); }
  int connections() const { return support::log_count(dir.file("unit"), "DEBUG", "Connected to broker"); }

  // Destroyed from the bottom up: the sender stops first, the unit and the broker end before
  // their directory and their namespaces go.
  std::unique_ptr<NetnsPair> net;
  TempDir dir;
  std::unique_ptr<Process> broker;
  std::unique_ptr<MqttClient> client;
  std::unique_ptr<Unit> unit;
  std::unique_ptr<Sender> sender;
};

// The unit in namespace a, the broker and the sender in namespace b.
class StalePartition : public Scene {
 protected:
  void start(std::map<std::string, std::string> env) {
    net = std::make_unique<NetnsPair>("rcp");
    support::in_netns(net->b(), [&] { start_broker("listener 1883"); });
    if (HasFatalFailure()) return;
    support::in_netns(net->b(), [&] { client = std::make_unique<MqttClient>(1883); });
    ASSERT_TRUE(client->connected());
    sender = std::make_unique<Sender>(*client);
    env.emplace("RCUNIT_BROKER_HOST", NetnsPair::kAddressB);
    env.emplace("RCUNIT_BROKER_PORT", "1883");
    support::in_netns(net->a(), [&] { start_unit(env); });
    warm_up();
  }

  // Cuts the unit off for 20 s while the sender sends `during` for the first 15 s of it.
  void partition(int during, bool stamped) {
    sender->send(kDrive71, stamped);
    ASSERT_TRUE(support::wait_until([&] { return last() == 71; }, 10s));
    auto cut_at = std::chrono::steady_clock::now();
    net->cut();
    sender->send(during, stamped);
    EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }, 10s)) << "no rest during the partition";
    std::this_thread::sleep_until(cut_at + 15s);
    sender->pause();
    std::this_thread::sleep_until(cut_at + 20s);
    net->mend();
    mended_at = wall_clock_text();
  }

  std::string mended_at;  // as the log writes times
};

TEST_F(StalePartition, CommandsQueuedWhileTheUnitWasCutOffAreStaleWhenTheNetworkReturns) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  partition(kDrive65, true);
  ASSERT_FALSE(HasFatalFailure());
  int during = sender->sent(kDrive65);
  // The connection outlived the partition, so the broker hands over what it queued, late.
  EXPECT_TRUE(support::wait_until([&] { return stale_drops() >= during; }, 60s))
      << stale_drops() << " stale drops of " << during << " commands sent during the partition";
  int stale = stale_drops();
  sender->send(kDrive55);
  EXPECT_TRUE(support::wait_until([&] { return shows(55) > 0; }, 20s)) << "the next fresh command was not obeyed";
  sender->pause();
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));

  auto v = throttle();
  EXPECT_EQ(std::count(v.begin(), v.end(), 65), 0) << "a command sent during the partition moved the car: " << shown(v);
  EXPECT_TRUE(rested_until(v, 71, 55));
  EXPECT_EQ(stale_drops(), stale) << "a fresh command after the partition was called stale";
  EXPECT_EQ(connections(), 1) << "the connection did not survive the partition";
  RecordProperty("sent_during_partition", during);
  RecordProperty("stale_drops", stale);
  auto drops = log_with(kStale);
  printf("%d commands sent during the partition, %d dropped as stale, %d connection(s)\n", during, stale,
         connections());
  if (!drops.empty())
    printf("network back at %s\nfirst: %s\nlast:  %s\n", mended_at.c_str(), drops.front().c_str(), drops.back().c_str());
}

TEST_F(StalePartition, WithAShortKeepAliveTheConnectionIsRenewedAndNothingQueuedArrives) {
  // Unstamped commands: the keep-alive alone must keep what was sent during the partition away.
  start({{"RCUNIT_BROKER_KEEPALIVE_S", "5"}});
  ASSERT_FALSE(HasFatalFailure());
  partition(kDrive65, false);
  ASSERT_FALSE(HasFatalFailure());
  int during = sender->sent(kDrive65);
  ASSERT_TRUE(support::wait_until([&] { return connections() >= 2; }, 90s)) << "the connection was not renewed";
  EXPECT_NE(broker_log().find("has exceeded timeout, disconnecting"), std::string::npos)
      << "the broker did not drop its side: " << broker_log();
  sender->send(kDrive55, false);
  EXPECT_TRUE(support::wait_until([&] { return shows(55) > 0; }, 20s)) << "a command after the reconnection was not obeyed";
  sender->pause();
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));

  auto v = throttle();
  EXPECT_EQ(std::count(v.begin(), v.end(), 65), 0) << "a command sent during the partition moved the car: " << shown(v);
  EXPECT_TRUE(rested_until(v, 71, 55));
  printf("%d commands sent during the partition, %d connection(s)\n", during, connections());
}

// The unit and the broker on loopback.
class StaleLoopback : public Scene {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    int port = support::free_port();
    start_broker("listener " + std::to_string(port) + " 127.0.0.1");
    if (HasFatalFailure()) return;
    client = std::make_unique<MqttClient>(port);
    ASSERT_TRUE(client->connected());
    sender = std::make_unique<Sender>(*client);
    env.emplace("RCUNIT_BROKER_PORT", std::to_string(port));
    env.emplace("RCUNIT_COMMAND_RESYNC_S", "2");
    start_unit(env);
    warm_up();
  }
};

TEST_F(StaleLoopback, CommandsHeldByAFrozenBrokerAreStale) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  sender->send(kDrive71);
  ASSERT_TRUE(support::wait_until([&] { return last() == 71; }, 10s));
  auto frozen_at = std::chrono::steady_clock::now();
  broker->signal(SIGSTOP);
  sender->send(kDrive65);
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }, 10s)) << "no rest while the broker was frozen";
  // The last of them is two seconds old, past its time to live, when the broker wakes.
  std::this_thread::sleep_until(frozen_at + 8s);
  sender->pause();
  std::this_thread::sleep_until(frozen_at + 10s);
  broker->signal(SIGCONT);
  int during = sender->sent(kDrive65);
  EXPECT_TRUE(support::wait_until([&] { return stale_drops() >= during; }, 30s))
      << stale_drops() << " stale drops of " << during << " commands sent to the frozen broker";
  int stale = stale_drops();
  sender->send(kDrive55);
  EXPECT_TRUE(support::wait_until([&] { return shows(55) > 0; }, 20s)) << "the next fresh command was not obeyed";
  sender->pause();
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));

  auto v = throttle();
  EXPECT_EQ(std::count(v.begin(), v.end(), 65), 0) << "a command held by the frozen broker moved the car: " << shown(v);
  EXPECT_TRUE(rested_until(v, 71, 55));
  EXPECT_EQ(stale_drops(), stale);
  EXPECT_EQ(connections(), 1);
  printf("%d commands sent to the frozen broker, %d dropped as stale\n", during, stale);
}

TEST_F(StaleLoopback, ASendersClockOffsetIsLearnedPerSender) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* driver;
    int64_t offset_ms;
  } cases[] = {{"", 0}, {"ahead", 3600000}, {"behind", -3600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("driver '") + c.driver + "', clock off by " + std::to_string(c.offset_ms) + " ms");
    size_t from = log().size();
    int moved = shows(71);
    Sender s(*client, c.driver);
    s.send(kDrive71, true, c.offset_ms);
    EXPECT_TRUE(support::wait_until([&] { return shows(71) > moved; }, 10s)) << "not obeyed";
    EXPECT_TRUE(support::wait_until([&] { return s.sent(kDrive71) >= 8; }));
    s.pause();
    EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));
    EXPECT_EQ(stale_drops(from), 0);
  }
}

TEST_F(StaleLoopback, OldCommandsAmongFreshOnesAreDroppedWithoutRelearning) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  for (int old : {1, 10}) {
    SCOPED_TRACE(std::to_string(old) + " old command(s), 5 s behind the fresh ones");
    size_t from = log().size();
    int moved = shows(71), moved_on = shows(65);
    sender->send(kDrive71);
    EXPECT_TRUE(support::wait_until([&] { return shows(71) > moved; }, 10s));
    for (int i = 0; i < old; ++i) sender->once(kDrive55, sender_clock_ms() - 5000);
    sender->send(kDrive65);
    EXPECT_TRUE(support::wait_until([&] { return shows(65) > moved_on; }, 10s)) << "the fresh command after was not obeyed";
    sender->pause();
    EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));
    EXPECT_EQ(stale_drops(from), old);
    EXPECT_TRUE(log_with("its clock is learned afresh", from).empty());
  }
  auto v = throttle();
  EXPECT_EQ(std::count(v.begin(), v.end(), 55), 0) << "an old command moved the car: " << shown(v);
}

TEST_F(StaleLoopback, ASenderWhoseClockStepsBackIsRefusedThenLearnedAfresh) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  Sender s(*client, "stepper");
  s.send(kDrive71);
  ASSERT_TRUE(support::wait_until([&] { return s.sent(kDrive71) >= 5 && last() == 71; }, 10s));
  size_t from = log().size();
  s.send(kDrive55, true, -600000);
  const std::string relearned = "[WARN] Every command from stepper has been stale for 2 s: its clock is learned afresh";
  // The trace is read before the log, and the unit logs the relearning before it drives: a 55
  // seen before the line would be a refused command that moved the car.
  bool moved_early = false;
  ASSERT_TRUE(support::wait_until([&] {
    bool moved = shows(55) > 0;
    bool learned = !log_with(relearned, from).empty();
    moved_early = moved_early || (moved && !learned);
    return learned;
  }, 20s)) << "never learned afresh";
  EXPECT_FALSE(moved_early) << "a command was obeyed while the sender was refused";
  EXPECT_TRUE(support::wait_until([&] { return shows(55) > 0; }, 10s)) << "not obeyed after learning afresh";
  int after = s.sent(kDrive55);
  EXPECT_TRUE(support::wait_until([&] { return s.sent(kDrive55) >= after + 5; }));
  s.pause();
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));

  // Refused for the resync time, then obeyed with no stale drop after the relearning.
  auto lines = log();
  std::vector<std::string> stale;
  size_t relearn_at = lines.size();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(relearned) != std::string::npos && relearn_at == lines.size()) relearn_at = i;
    if (lines[i].find(kStale) != std::string::npos) {
      EXPECT_LT(i, relearn_at) << "stale after the relearning: " << lines[i];
      stale.push_back(lines[i]);
    }
  }
  ASSERT_FALSE(stale.empty());
  ASSERT_LT(relearn_at, lines.size());
  EXPECT_GE(line_ms(lines[relearn_at]) - line_ms(stale.front()), 1900)
      << "learned afresh before command_resync_s: " << stale.front() << " / " << lines[relearn_at];
  EXPECT_TRUE(rested_until(throttle(), 71, 55));
  printf("%zu commands refused as stale before the sender was learned afresh\n", stale.size());
}

}  // namespace
