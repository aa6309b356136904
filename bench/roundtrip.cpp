/*
 * Times commands from publish to reply, first against the unit and then against a minimal
 * responder, and turns the trips into rows of percentiles and ratios. The responder is this same
 * program run as a child: it creates a ready file once subscribed, and start_responder waits for
 * that file before any command is sent. Requester keeps one command outstanding at a time and
 * matches replies by correlation data. The three series run one after another with the same
 * commands and count.
 */
#include "roundtrip.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "mqtt_client.h"

namespace bench {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kInterval = 4 * kMs;
constexpr char kResponderTopic[] = "bench/responder";
constexpr char kResponderReply[] = "bench/reply";
constexpr char kApplied[] = "{\"result\":\"applied\",\"code\":0}";

// The user data is the ready path set in run_responder. The file stays empty, since its existence
// is the whole message.
void on_subscribed(struct mosquitto*, void* ready, int, int, const int*) {
  write_file(*static_cast<const std::string*>(ready), "");
}

// Without a response topic there is nowhere to answer, and nothing has been allocated yet. The
// strings read from the properties are copies that must be freed here, as must the property list,
// which publishing does not take over.
void on_request(struct mosquitto* m, void*, const struct mosquitto_message*, const mosquitto_property* props) {
  char* response = nullptr;
  void* correlation = nullptr;
  uint16_t length = 0;
  if (!mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) return;
  mosquitto_property* out = nullptr;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false))
    mosquitto_property_add_binary(&out, MQTT_PROP_CORRELATION_DATA, correlation, length);
  mosquitto_publish_v5(m, nullptr, response, static_cast<int>(sizeof kApplied - 1), kApplied, 1, false, out);
  mosquitto_property_free_all(&out);
  free(response);
  free(correlation);
}

// Publishes each command with its number as correlation data and waits for the reply that
// carries it back (a second at most: then it counts as lost).
class Requester {
 public:
  Requester(int port, const std::string& reply_topic, bool nodelay)
      : reply_topic_(reply_topic), mqtt_(port, "", "", "", "offline", nodelay) {
    if (!mqtt_.connected()) throw std::runtime_error("the round trips' MQTT client did not connect");
    mqtt_.keep_messages(false);
    // Runs on the client's thread while run() waits on another, hence the lock. It is set before
    // subscribing so that no reply goes unseen.
    mqtt_.set_hook([this](const support::Message& m) {
      if (m.topic != reply_topic_) return;
      std::lock_guard<std::mutex> g(lock_);
      // A late reply to a command already counted as lost carries an older number, say 7 while 8
      // is awaited, and is ignored.
      if (m.correlation == std::to_string(waiting_)) {
        replied_ns_ = m.arrived_ns;
        cv_.notify_one();
      }
    });
    mqtt_.subscribe(reply_topic_, 1);
  }

  // Gives one entry per command, in nanoseconds. `cycle` must not be empty, because the payload
  // index is taken modulo its size.
  std::vector<double> run(const std::string& topic, const std::vector<DriveCommand>& cycle, int count) {
    std::vector<double> trips;
    int64_t next = monotonic_ns() + kMs;
    for (int i = 0; i < count; ++i) {
      sleep_until_ns(next);
      support::Publish p(reply_topic_, std::to_string(i));
      {
        // The number is set before publishing because the reply can arrive before publish_v5
        // returns. The lock is released first, so the hook can record that reply.
        std::lock_guard<std::mutex> g(lock_);
        waiting_ = i;
        replied_ns_ = 0;
      }
      int64_t sent = monotonic_ns();
      if (mqtt_.publish_v5(topic, cycle[static_cast<size_t>(i) % cycle.size()].payload, p) != 0)
        throw std::runtime_error("round trip: publish failed");
      std::unique_lock<std::mutex> g(lock_);
      // The predicate covers a reply that came before the wait began: replied_ns_ is then already
      // set and the wait returns at once.
      bool replied = cv_.wait_for(g, std::chrono::seconds(1), [&] { return replied_ns_ != 0; });
      // Infinity keeps a lost command in the percentiles as the slowest possible one, and us()
      // prints it as "lost".
      trips.push_back(replied ? static_cast<double>(replied_ns_ - sent) : std::numeric_limits<double>::infinity());
      // A slow reply moves the schedule instead of causing a burst: after a send due at 10 ms, a
      // reply at 11 ms leaves the next at 14 ms, while one at 16 ms makes it 16 ms.
      next = std::max(next + kInterval, monotonic_ns());
    }
    return trips;
  }

 private:
  std::string reply_topic_;
  std::mutex lock_;
  std::condition_variable cv_;
  int waiting_ = -1;
  int64_t replied_ns_ = 0;
  support::MqttClient mqtt_;  // last: its thread ends before the rest goes
};

pid_t start_responder(const std::string& self, int port, const TempDir& dir, bool nodelay) {
  // Separate names per mode matter: the first responder's ready file remains, and would make the
  // second look subscribed too early.
  std::string name = nodelay ? "responder" : "responder-nagle";
  std::string ready = dir.file(name + ".ready");
  pid_t pid = spawn({self, "--responder", std::to_string(port), kResponderTopic, ready, nodelay ? "nodelay" : "nagle"},
                    {}, dir.file(name + ".out"), dir.file(name + ".err"));
  // Polls every 5 ms for up to 30 s. A child that exits early ends the wait at once, and its error
  // output goes into the exception.
  for (int64_t deadline = monotonic_ns() + 30000 * kMs; access(ready.c_str(), F_OK) != 0;) {
    int status = 0;
    if (child_ended(pid, status) || monotonic_ns() > deadline)
      throw std::runtime_error("the bare responder did not subscribe: " + read_file(dir.file(name + ".err")));
    sleep_ms(5);
  }
  return pid;
}

std::vector<double> responder_trips(int port, const std::string& self, const TempDir& dir,
                                    const std::vector<DriveCommand>& cycle, int count, bool nodelay) {
  pid_t pid = start_responder(self, port, dir, nodelay);
  // The requester is a temporary, so its client is gone before the responder is stopped.
  std::vector<double> trips = Requester(port, kResponderReply, nodelay).run(kResponderTopic, cycle, count);
  stop_child(pid);
  return trips;
}

// Whole microseconds: 1,234,567 ns becomes "1235".
std::string us(double ns) {
  if (std::isinf(ns)) return "lost";
  char b[32];
  snprintf(b, sizeof b, "%.0f", ns / 1000.0);
  return b;
}

std::string spread(const std::vector<double>& v) {
  return us(percentile(v, 50)) + " / " + us(percentile(v, 90)) + " / " + us(percentile(v, 99)) + " / " +
         us(percentile(v, 100)) + " µs";
}

// 450 against 300 gives "1.50×"; above 1 means that the first is slower.
std::string ratio(double a, double b) {
  char t[32];
  snprintf(t, sizeof t, "%.2f×", a / b);
  return t;
}

}  // namespace

int run_responder(int port, const std::string& topic, const std::string& ready, bool nodelay) {
  // Has the kernel kill this responder if the bench dies without stopping it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  mosquitto_lib_init();
  std::unique_ptr<struct mosquitto, void (*)(struct mosquitto*)> m(mosquitto_new(nullptr, true, nullptr),
                                                                    mosquitto_destroy);
  if (!m) return 1;
  // Response topics and correlation data exist only in MQTT 5.
  mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m.get(), MOSQ_OPT_TCP_NODELAY, nodelay ? 1 : 0);
  mosquitto_user_data_set(m.get(), const_cast<std::string*>(&ready));
  mosquitto_subscribe_callback_set(m.get(), on_subscribed);
  mosquitto_message_v5_callback_set(m.get(), on_request);
  int rc = mosquitto_connect(m.get(), "127.0.0.1", port, 60);
  // Each step runs only if the one before succeeded, so the message below names the first failure.
  // Getting past the loop at all means it ended, hence the fixed status 1.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_subscribe(m.get(), nullptr, topic.c_str(), 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_forever(m.get(), -1, 1);
  fprintf(stderr, "rcunit_bench --responder: %s\n", mosquitto_strerror(rc));
  return 1;
}

RoundTrips measure_round_trips(int port, const std::string& self, const TempDir& dir,
                               const std::vector<DriveCommand>& cycle, int count, const std::string& unit_topic,
                               const std::string& unit_reply_topic) {
  std::vector<double> unit = Requester(port, unit_reply_topic, true).run(unit_topic, cycle, count);
  std::vector<double> bare = responder_trips(port, self, dir, cycle, count, true);
  // Held until the function returns, so this broker outlives the responder and requester that
  // connect to it.
  std::unique_ptr<Broker> nagle_broker = Broker::measured(false);
  std::vector<double> nagle = responder_trips(nagle_broker->port(), self, dir, cycle, count, false);
  RoundTrips t;
  std::string n = std::to_string(count);
  t.rows.push_back({"command → reply, QoS 1, p50 / p90 / p99 / max (" + n + ", 4 ms apart)", spread(unit),
                    "a bare libmosquitto responder process: " + spread(bare)});
  t.rows.push_back({"same, unit ÷ bare responder, p50 / p99",
                    ratio(percentile(unit, 50), percentile(bare, 50)) + " / " +
                        ratio(percentile(unit, 99), percentile(bare, 99)),
                    "TCP_NODELAY on every client and the broker"});
  t.rows.push_back({"the bare responder with Nagle's algorithm on, p50 / p90 / p99 / max", spread(nagle),
                    "no TCP_NODELAY at the broker, requester or responder"});
  return t;
}

}  // namespace bench
