// Stale commands after network faults: the unit behind a partition (network namespaces and
// nft), behind a link that comes back slowly (tc), a frozen broker (SIGSTOP), and senders whose
// clocks are off or step back. A sender stamps each command with its own clock, which the unit
// judges on its own; the replies say what it did with each command, and the simulated board's
// trace shows what moved.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The unit's replies, as docs/reference.md numbers them.
constexpr int kApplied = 0, kStaleCode = 22, kSuperseded = 25, kNotSynchronised = 27;
const std::string kReplies = "reply/" + kId + "/";
// A stamped command's time to live (head.ttl, in ms) and the unit's clock_tolerance_ms.
constexpr int64_t kTtlMs = 1000, kToleranceMs = 250;

// One command as the sender sent it.
struct Sent {
  int n;  // its number from 1: its reply's correlation data, and its seq when numbered
  int val;
  int64_t ts;       // its stamp, on the sender's clock
  int64_t mono_ns;  // the machine's monotonic clock as it was stamped
};

// What a sender puts into each command besides its value and stamp.
struct Stream {
  std::string driver;     // head.driver; "" for none
  std::string replies;    // the response topic; "" for no replies
  int64_t ttl_ms = 0;     // head.ttl; 0 for none
  bool numbered = false;  // head.seq
};

// Publishes a forward drive command every 100 ms while a value is set, and keeps what it sent.
// Once send() or pause() returns, no command of the old kind follows.
class Sender {
 public:
  explicit Sender(MqttClient& client, Stream stream = {}) : client_(client), stream_(std::move(stream)) {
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
    send_each(val ? std::vector<int>{val} : std::vector<int>{}, stamped, clock_offset_ms);
  }
  // These values in turn.
  void send_each(std::vector<int> vals, bool stamped = true, int64_t clock_offset_ms = 0) {
    std::lock_guard<std::mutex> g(lock_);
    vals_ = std::move(vals);
    next_ = 0;
    stamped_ = stamped;
    offset_ = clock_offset_ms;
  }
  void pause() { send(0); }
  // One command now with this stamp, between the regular ones.
  void once(int val, int64_t ts) {
    std::lock_guard<std::mutex> g(lock_);
    publish(val, true, ts);
  }
  int sent(int val) const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const Sent& c) { return c.val == val; }));
  }
  int count() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(log_.size());
  }
  std::vector<Sent> log() const {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    while (running_) {
      if (!vals_.empty()) {
        int64_t mono = support::monotonic_ns();
        publish(vals_[next_++ % vals_.size()], stamped_, sender_clock_ms() + offset_, mono);
      }
      wake_.wait_for(g, 100ms, [this] { return !running_; });
    }
  }
  // Under the lock.
  void publish(int val, bool stamped, int64_t ts, int64_t mono_ns = support::monotonic_ns()) {
    int n = static_cast<int>(log_.size()) + 1;
    support::Head head;
    if (stamped) head.ts(ts);
    if (stamped && stream_.ttl_ms > 0) head.ttl(static_cast<double>(stream_.ttl_ms));  // the unit reads ms
    if (stream_.numbered) head.seq(n);
    if (!stream_.driver.empty()) head.driver(stream_.driver);
    std::string payload = support::drive_command(1, val, head);
    if (stream_.replies.empty())
      client_.publish(kTopic, payload);
    else
      client_.publish_v5(kTopic, payload, {stream_.replies, std::to_string(n)});
    log_.push_back({n, val, ts, mono_ns});
  }

  MqttClient& client_;
  const Stream stream_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool running_ = true;
  std::vector<int> vals_;
  size_t next_ = 0;
  bool stamped_ = true;
  int64_t offset_ = 0;
  std::vector<Sent> log_;
  std::thread thread_;
};

// A reply to a numbered command.
struct Answer {
  int n, code;
  int64_t arrived_ns;  // monotonic
  std::string payload;
};

// The replies on the topic in the order they came.
std::vector<Answer> answers(const MqttClient& client, const std::string& topic) {
  std::vector<Answer> out;
  for (const support::Message& m : client.messages_on(topic)) {
    size_t at = m.payload.find("\"code\":");
    if (at == std::string::npos || m.correlation.empty()) continue;
    out.push_back({std::atoi(m.correlation.c_str()), std::atoi(m.payload.c_str() + at + 7), m.arrived_ns, m.payload});
  }
  return out;
}

// The code of the reply to each command, by its number.
std::map<int, int> codes(const MqttClient& client, const std::string& topic) {
  std::map<int, int> out;
  for (const Answer& a : answers(client, topic)) out[a.n] = a.code;
  return out;
}

// Whether commands 1 to n all have their replies.
bool answered(const MqttClient& client, const std::string& topic, int n) {
  auto c = codes(client, topic);
  for (int i = 1; i <= n; ++i)
    if (!c.count(i)) return false;
  return true;
}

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

// One value for each throttle duty of the car's forward ladder. Sent in turn, each command
// writes a duty other than the one before it, so that the trace tells the commands apart.
const std::pair<int, long> kBands[] = {{50, 71},  {60, 70},  {75, 69},  {100, 68}, {110, 66}, {120, 65}, {130, 64},
                                       {140, 62}, {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55}};

long duty_of(int val) {
  for (const auto& [v, duty] : kBands)
    if (v == val) return duty;
  return -1;
}

// The unit reads its clock a moment before it writes the pin, and the sender reads the
// machine's two clocks one after the other: an age at application is known to within this.
constexpr int64_t kMeasureMs = 50;

// Commands the unit obeyed one after the other that drive the same duty: only the first of
// them changes the throttle.
struct Run {
  long duty;
  std::vector<std::pair<const Sent*, int64_t>> commands;  // and their replies' arrival
};
// Changes of the throttle to one duty, with rests between them at most.
struct Shown {
  long duty;
  std::vector<int64_t> at_ns;
};

// Checks that the throttle moved only for commands the unit obeyed, each within its time to
// live plus the tolerance of its stamp when it moved it. `replies` in the order they came,
// which is the order the unit acted in; `changes`: the throttle's duties from the first
// command on, on the monotonic clock. Returns the oldest age at application (ms).
int64_t check_obeyed_ages(const std::vector<Sent>& sent, const std::vector<Answer>& replies,
                          const std::vector<std::pair<int64_t, long>>& changes) {
  std::vector<Run> runs;
  for (const Answer& a : replies) {
    if (a.code != kApplied || a.n < 1 || a.n > static_cast<int>(sent.size())) continue;
    const Sent& c = sent[a.n - 1];
    long duty = duty_of(c.val);
    if (runs.empty() || runs.back().duty != duty) runs.push_back({duty, {}});
    runs.back().commands.emplace_back(&c, a.arrived_ns);
  }
  std::vector<Shown> shown_duties;
  for (const auto& [at, duty] : changes) {
    if (duty == kRest) continue;
    if (shown_duties.empty() || shown_duties.back().duty != duty) shown_duties.push_back({duty, {}});
    shown_duties.back().at_ns.push_back(at);
  }
  std::vector<long> obeyed, moved;
  for (const Run& r : runs) obeyed.push_back(r.duty);
  for (const Shown& m : shown_duties) moved.push_back(m.duty);
  if (obeyed != moved) {
    ADD_FAILURE() << "the throttle's duties are not those of the commands obeyed, in their order\nobeyed: " << shown(obeyed)
                  << "\nmoved:  " << shown(moved);
    return -1;
  }
  const int64_t limit = kTtlMs + kToleranceMs + kMeasureMs;
  auto age_ms = [](int64_t at_ns, const Sent& c) { return (at_ns - c.mono_ns) / 1000000; };
  int64_t oldest = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    const Shown& m = shown_duties[i];
    const Sent& first = *r.commands.front().first;
    int64_t age = age_ms(m.at_ns.front(), first);
    EXPECT_GE(m.at_ns.front(), first.mono_ns) << "duty " << r.duty << " shown before command " << first.n << " was sent";
    EXPECT_LE(age, limit) << "command " << first.n << " moved the throttle to " << r.duty << " " << age
                          << " ms after its stamp";
    oldest = std::max(oldest, age);
    // After a rest, the duty again: one of the run's commands, fresh then, wrote it.
    for (size_t j = 1; j < m.at_ns.size(); ++j) {
      int64_t at = m.at_ns[j];
      bool fresh = std::any_of(r.commands.begin(), r.commands.end(), [&](const auto& c) {
        return c.first->mono_ns <= at && at <= c.second && age_ms(at, *c.first) <= limit;
      });
      EXPECT_TRUE(fresh) << "duty " << r.duty << " again after a rest, and no command fresh then wrote it";
    }
    // The others wrote the duty already set: each before its reply came, and before the next
    // run's first command moved the throttle.
    for (size_t k = 1; k < r.commands.size(); ++k) {
      const auto& [c, replied_ns] = r.commands[k];
      int64_t by = i + 1 < runs.size() ? std::min(replied_ns, shown_duties[i + 1].at_ns.front()) : replied_ns;
      EXPECT_LE(age_ms(by, *c), limit) << "command " << c->n << " was obeyed up to " << age_ms(by, *c)
                                       << " ms after its stamp";
      oldest = std::max(oldest, age_ms(by, *c));
    }
  }
  return oldest;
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

// A partition whose link comes back slowly: once mended, the broker's side of it carries
// 96 kbit/s, so what queued at the broker during the cut takes seconds to drain and the
// commands sent meanwhile wait behind it. The sender sends ten stamped, numbered commands a
// second throughout; the replies say what the unit did with each, in the order it did it, and
// the trace when the throttle moved.
TEST_F(StalePartition, OverALinkThatComesBackSlowlyOnlyCommandsFreshWhenObeyedMoveTheUnit) {
  // A cut as long as the others: 200 commands, more than the slow link drains in a time to live.
  constexpr auto kCut = 20s;
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const std::string topic = kReplies + "slow";
  client->subscribe(topic);
  std::vector<int> vals;
  for (const auto& band : kBands) vals.push_back(band.first);
  Sender s(*client, {"slow-1", topic, kTtlMs, true});
  auto obeyed_after = [&](int n) {
    auto a = answers(*client, topic);
    return std::any_of(a.begin(), a.end(), [&](const Answer& r) { return r.n > n && r.code == kApplied; });
  };
  s.send_each(vals);
  ASSERT_TRUE(support::wait_until([&] { return s.count() >= 10 && obeyed_after(0); }, 10s)) << "not obeyed before the cut";
  auto cut_at = std::chrono::steady_clock::now();
  net->cut();
  int64_t cut_ns = support::monotonic_ns();
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }, 10s)) << "no rest during the partition";
  std::this_thread::sleep_until(cut_at + kCut);
  net->slow(96);
  net->mend();
  int64_t mended_ns = support::monotonic_ns();
  int before_mend = s.count();
  ASSERT_TRUE(support::wait_until([&] { return answered(*client, topic, before_mend); }, 60s))
      << "what was sent during the partition was not all answered";
  ASSERT_TRUE(support::wait_until([&] { return obeyed_after(before_mend); }, 30s)) << "nothing obeyed after the partition";
  s.pause();
  int n = s.count();
  ASSERT_TRUE(support::wait_until([&] { return answered(*client, topic, n); }, 30s)) << "not every command was answered";
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));

  auto sent = s.log();
  auto replies = answers(*client, topic);
  std::map<int, int> answers_to;
  std::map<int, int> by_code;
  for (const Answer& a : replies) {
    ++answers_to[a.n];
    ++by_code[a.code];
  }
  int during = 0, stale_during = 0, stale_after = 0, stale_behind = 0, obeyed = 0;
  int64_t last_stale_ns = 0;
  int64_t drain_from_ns = 0;  // the first reply after the mend: the backlog began to come through
  for (const Answer& a : replies) {
    if (a.code == kApplied) ++obeyed;
    if (a.code == kStaleCode && a.n > before_mend) ++stale_after;
    if (a.code == kStaleCode) last_stale_ns = std::max(last_stale_ns, a.arrived_ns);
    if (a.arrived_ns > mended_ns && drain_from_ns == 0) drain_from_ns = a.arrived_ns;
  }
  auto code = codes(*client, topic);
  for (const Sent& c : sent) {
    EXPECT_EQ(answers_to[c.n], 1) << "command " << c.n << " answered " << answers_to[c.n] << " times";
    if (c.mono_ns > cut_ns && c.mono_ns < mended_ns) {
      ++during;
      stale_during += code[c.n] == kStaleCode;
    }
    stale_behind += c.mono_ns > drain_from_ns && code[c.n] == kStaleCode;
  }
  for (const auto& [c, count] : by_code)
    EXPECT_TRUE(c == kApplied || c == kStaleCode || c == kSuperseded) << count << " replies with code " << c;
  // Judged before its reply came: younger than its time to live then, it was not stale.
  for (const Answer& a : replies) {
    if (a.code != kStaleCode || a.n < 1 || a.n > static_cast<int>(sent.size())) continue;
    int64_t age_ms = (a.arrived_ns - sent[a.n - 1].mono_ns) / 1000000;
    EXPECT_GT(age_ms, kTtlMs + kToleranceMs - kMeasureMs) << "command " << a.n << " called stale, answered " << age_ms
                                                          << " ms after its stamp";
  }
  // What was sent during the cut came seconds late: stale, every one.
  EXPECT_EQ(stale_during, during) << "of the commands sent during the partition";
  // The premise: the backlog drained so slowly that commands sent while it came through were
  // stale too once they had waited behind it.
  EXPECT_GT(stale_behind, 0) << "no command sent while the backlog drained was stale: the link was not slow";

  const std::string trace = dir.file("trace.vcd");
  int64_t zero_ns = support::vcd_zero_ns(trace);
  ASSERT_GT(zero_ns, 0) << "the trace names no time zero";
  auto signals = support::read_vcd(trace);
  std::vector<std::pair<int64_t, long>> changes;
  for (const support::Change& c : signals["pwm21"]) {
    int64_t at = zero_ns + static_cast<int64_t>(c.t) * 1000;
    if (at >= sent.front().mono_ns) changes.emplace_back(at, c.value);
  }
  int64_t oldest = check_obeyed_ages(sent, replies, changes);

  RecordProperty("sent", n);
  RecordProperty("sent_during_partition", during);
  RecordProperty("stale_after_mend", stale_after);
  RecordProperty("stale_behind_backlog", stale_behind);
  RecordProperty("last_stale_after_mend_ms", static_cast<int>((last_stale_ns - mended_ns) / 1000000));
  printf("%d commands: %d sent during the %lld s partition, %d dropped as stale (%d of them sent after the mend, %d "
         "while the backlog came through), %d obeyed, %d superseded; the first answer after the mend came %lld ms after "
         "it, the last stale one %lld ms; the oldest obeyed was %lld ms old when it moved the car\n",
         n, during, static_cast<long long>(kCut.count()), by_code[kStaleCode], stale_after, stale_behind, obeyed,
         by_code[kSuperseded], static_cast<long long>((drain_from_ns - mended_ns) / 1000000),
         static_cast<long long>((last_stale_ns - mended_ns) / 1000000), static_cast<long long>(oldest));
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
    client->subscribe(kReplies + "#");
    sender = std::make_unique<Sender>(*client);
    env.emplace("RCUNIT_BROKER_PORT", std::to_string(port));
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

// Every stamp is judged on the unit's clock, whoever sent it and whatever came before: a clock
// that is far off is refused however long its sender keeps at it, and a sender on time after
// all of them is obeyed at once. command_resync_s is short here; it must change nothing.
TEST_F(StaleLoopback, ASendersStampsAreJudgedOnTheUnitsClockAlone) {
  start({{"RCUNIT_COMMAND_RESYNC_S", "2"}, {"RCUNIT_DRIVER_HOLD_MS", "1"}});
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* driver;
    int64_t offset_ms;
    int val;
    long duty;  // what the value drives, shown by no other case
    int code;
  } cases[] = {
      {"on-time", 0, 60, 70, kApplied},
      {"hour-ahead", 3600000, 75, 69, kNotSynchronised},
      {"second-ahead", 1000, 100, 68, kNotSynchronised},
      {"within-the-tolerance", 150, 110, 66, kApplied},
      {"half-second-behind", -500, 120, 65, kApplied},
      {"seconds-behind", -5000, 130, 64, kStaleCode},
      {"minute-behind", -70000, 140, 62, kNotSynchronised},
      {"hour-behind", -3600000, 150, 60, kNotSynchronised},
      {"on-time-again", 0, 160, 59, kApplied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("driver '") + c.driver + "', clock off by " + std::to_string(c.offset_ms) + " ms");
    const std::string topic = kReplies + c.driver;
    Sender s(*client, {c.driver, topic});
    s.send(c.val, true, c.offset_ms);
    // A sender an hour off keeps at it for longer than command_resync_s.
    int enough = c.offset_ms == 3600000 || c.offset_ms == -3600000 ? 25 : 10;
    size_t from = log().size();
    EXPECT_TRUE(support::wait_until([&] { return s.sent(c.val) >= enough; }));
    s.pause();
    int n = s.count();
    EXPECT_TRUE(support::wait_until([&] { return answered(*client, topic, n); })) << "not every command was answered";
    for (const Answer& a : answers(*client, topic)) EXPECT_EQ(a.code, c.code) << "command " << a.n << ": " << a.payload;
    if (c.code == kApplied) {
      EXPECT_GT(shows(c.duty), 0) << "not obeyed";
    } else {
      EXPECT_EQ(shows(c.duty), 0) << "a refused command moved the car: " << shown(throttle());
    }
    EXPECT_EQ(stale_drops(from), c.code == kStaleCode ? n : 0);
    EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));
  }
}

TEST_F(StaleLoopback, OldCommandsAmongFreshOnesAreDroppedAlone) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string topic = kReplies + "mixed";
  Sender s(*client, {"", topic});
  for (int old : {1, 10}) {
    SCOPED_TRACE(std::to_string(old) + " old command(s), 5 s behind the fresh ones");
    size_t from = log().size();
    int moved = shows(71), moved_on = shows(65);
    s.send(kDrive71);
    EXPECT_TRUE(support::wait_until([&] { return shows(71) > moved; }, 10s));
    for (int i = 0; i < old; ++i) s.once(kDrive55, sender_clock_ms() - 5000);
    s.send(kDrive65);
    EXPECT_TRUE(support::wait_until([&] { return shows(65) > moved_on; }, 10s)) << "the fresh command after was not obeyed";
    s.pause();
    EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));
    EXPECT_EQ(stale_drops(from), old);
  }
  int n = s.count();
  EXPECT_TRUE(support::wait_until([&] { return answered(*client, topic, n); })) << "not every command was answered";
  auto code = codes(*client, topic);
  // The fresh ones around the old ones are taken as ever: not one is called stale.
  for (const Sent& c : s.log()) {
    if (c.val == kDrive55) {
      EXPECT_EQ(code[c.n], kStaleCode) << "old command " << c.n;
    } else {
      EXPECT_TRUE(code[c.n] == kApplied || code[c.n] == kSuperseded) << "fresh command " << c.n << ": code " << code[c.n];
    }
  }
  auto v = throttle();
  EXPECT_EQ(std::count(v.begin(), v.end(), 55), 0) << "an old command moved the car: " << shown(v);
}

// A sender whose clock steps back is stale while the step is small and refused once it is
// large; none of its commands moves the car however long it goes on, and once its clock is
// right again its very first command is obeyed: nothing was learned from the step.
TEST_F(StaleLoopback, ASenderWhoseClockStepsBackIsNeverObeyedAndNothingIsLearned) {
  start({{"RCUNIT_COMMAND_RESYNC_S", "2"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string topic = kReplies + "stepper";
  Sender s(*client, {"stepper", topic});
  s.send(kDrive71);
  ASSERT_TRUE(support::wait_until([&] { return s.sent(kDrive71) >= 5 && last() == 71; }, 10s));
  struct Step {
    int64_t back_ms;
    int val;
    long duty;
    int code;
    int after_val;  // sent on the right clock again
    long after_duty;
  } steps[] = {
      {5000, kDrive55, 55, kStaleCode, 100, 68},
      {600000, 120, 65, kNotSynchronised, 110, 66},
  };
  long before = 71;
  for (const Step& st : steps) {
    SCOPED_TRACE("clock stepped back by " + std::to_string(st.back_ms) + " ms");
    s.send(st.val, true, -st.back_ms);
    // For longer than command_resync_s.
    EXPECT_TRUE(support::wait_until([&] { return s.sent(st.val) >= 30; }));
    s.send(st.after_val);
    EXPECT_TRUE(support::wait_until([&] { return shows(st.after_duty) > 0; }, 10s)) << "not obeyed on the right clock";
    int n = s.count();
    EXPECT_TRUE(support::wait_until([&] { return answered(*client, topic, n); })) << "not every command was answered";
    auto code = codes(*client, topic);
    auto sent = s.log();
    for (const Sent& c : sent) {
      if (c.val == st.val) {
        EXPECT_EQ(code[c.n], st.code) << "command " << c.n << " on the stepped clock";
      }
    }
    auto first_right = std::find_if(sent.begin(), sent.end(), [&](const Sent& c) { return c.val == st.after_val; });
    ASSERT_NE(first_right, sent.end());
    EXPECT_EQ(code[first_right->n], kApplied) << "the first command on the right clock again was not obeyed";
    EXPECT_EQ(shows(st.duty), 0) << "a command on the stepped clock moved the car: " << shown(throttle());
    EXPECT_TRUE(rested_until(throttle(), before, st.after_duty));
    before = st.after_duty;
  }
  s.pause();
  EXPECT_TRUE(support::wait_until([&] { return last() == kRest; }));
}

}  // namespace
