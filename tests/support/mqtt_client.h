// The one MQTT 5 client of the tests and the bench: it sets and reads the properties the unit
// uses (response topic, correlation data, message expiry, user properties), renews its
// subscriptions after a reconnection, and keeps every message it receives unless told not to.
#pragma once

#include <cstdint>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace support {

class Broker;

struct Message {
  std::string topic, payload;
  std::string correlation;  // the correlation data, "" when none
  bool retain;
  std::vector<std::pair<std::string, std::string>> user;  // user properties
  int64_t arrived_ns;  // CLOCK_MONOTONIC when the client's thread took it
};

// The flags and properties of one publish: {response topic, correlation, expiry, retain}.
struct Publish {
  Publish(std::string response = "", std::string correlation_data = "", int expiry = -1, bool retained = false)
      : response_topic(std::move(response)), correlation(std::move(correlation_data)), expiry_s(expiry), retain(retained) {}
  std::string response_topic;
  std::string correlation;
  int expiry_s = -1;  // the message expiry interval; -1: none
  bool retain = false;
  int qos = 1;
  std::vector<std::pair<std::string, std::string>> user;
};

class MqttClient {
 public:
  // Connects (trying again while nothing listens yet) and waits up to 10 s for the broker's
  // answer: connected() and connack() say what it was. A will topic sets a will, not retained.
  explicit MqttClient(int port, const std::string& user = "", const std::string& password = "",
                      const std::string& will_topic = "", const std::string& will_payload = "offline",
                      bool nodelay = true);
  // With the login the broker's test clients use.
  explicit MqttClient(const Broker& broker);
  // Disconnects and ends the client's network thread.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  bool connected() const;
  // The reason code of the broker's last answer to a connection (0: accepted), -1 before any.
  int connack() const;
  // Returns once the broker holds the subscription (its acknowledgement, then a round trip
  // through a probe topic of our own), or after 5 s each.
  void subscribe(const std::string& topic, int qos = 1);
  // The broker's acknowledgement alone, for a broker whose rules fence the probe topic off: the
  // granted QoS (0..2), its refusal (0x80 or more), or -1 when none came within 5 s.
  int subscribe_acked(const std::string& topic, int qos = 1);
  // Ends the session with this MQTT 5 reason (4: with the will).
  void disconnect(int reason = 0);
  // Returns once a message of our own has come back through the broker (false if not within
  // 5 s): the broker has handled what reached it before, and what it sent us before is here.
  bool sync();
  // The library's result (MOSQ_ERR_SUCCESS, ...).
  int publish(const std::string& topic, const std::string& payload, bool retain = false);
  int publish_v5(const std::string& topic, const std::string& payload, const Publish& options);

  std::vector<Message> messages() const;
  // Those on exactly this topic, in order of arrival.
  std::vector<Message> messages_on(const std::string& topic) const;
  void clear();
  // Called with each message on the client's network thread, before it is kept, under the
  // client's lock: it must not call the client. Set it before the first subscription.
  void set_hook(std::function<void(const Message&)> hook);
  // Whether messages are kept for messages(); a hook alone suits a high rate.
  void keep_messages(bool keep);

 private:
  static void on_connect(struct mosquitto*, void*, int, int, const struct mqtt5__property*);
  static void on_subscribe(struct mosquitto*, void*, int, int, const int*, const struct mqtt5__property*);
  static void on_message(struct mosquitto*, void*, const struct mosquitto_message*, const struct mqtt5__property*);
  struct mosquitto* mosq_;
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  bool connected_ = false;
  int connack_ = -1;
  std::vector<std::pair<int, int>> granted_;  // message id, the first granted QoS or refusal
  bool keep_ = true;
  int probes_ = 0;
  std::function<void(const Message&)> hook_;
  std::vector<std::pair<std::string, int>> subscriptions_;
};

// CLOCK_MONOTONIC in nanoseconds: the clock the board's trace names its time zero on.
int64_t monotonic_ns();

// A unit's statuses as a client saw them on `topic`, after the first `from`: an "online" one that
// holds every part; "offline" (the goodbye or the will) and then "online" (it went and came back).
// Each waits up to its deadline.
bool online_after(MqttClient& client, const std::string& topic, size_t from, const std::vector<std::string>& parts,
                  std::chrono::milliseconds deadline = std::chrono::seconds(90));
bool back_online_after(MqttClient& client, const std::string& topic, size_t from,
                       std::chrono::milliseconds deadline = std::chrono::seconds(90));

}  // namespace support
