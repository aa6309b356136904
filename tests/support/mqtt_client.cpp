/*
 * Wraps a mosquitto MQTT 5 client whose network thread fills state that the test thread polls. The
 * callbacks get the object back through the user pointer and store connection answers,
 * subscription answers and messages under `lock_`; the calling side waits with wait_until, taking
 * that lock afresh at each check so that the callbacks can get in. A subscription is recorded,
 * sent, matched to its answer by message id, then confirmed by a probe message that sync() sends
 * round through the broker. The two functions at the end search the kept messages for a unit's
 * status.
 */
#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "broker.h"
#include "support.h"

namespace support {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

MqttClient::MqttClient(int port, const std::string& user, const std::string& password, const std::string& will_topic,
                       const std::string& will_payload, bool nodelay) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, nodelay ? 1 : 0);
  mosquitto_connect_v5_callback_set(mosq_, &MqttClient::on_connect);
  mosquitto_subscribe_v5_callback_set(mosq_, &MqttClient::on_subscribe);
  mosquitto_message_v5_callback_set(mosq_, &MqttClient::on_message);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  if (!will_topic.empty())
    mosquitto_will_set_v5(mosq_, will_topic.c_str(), static_cast<int>(will_payload.size()), will_payload.data(), 1, false,
                          nullptr);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  // mosquitto_connect fails when nothing listens, hence the retries. Its success is not yet the
  // broker's answer: that comes on the network thread, so the second wait ends at any reason code,
  // a refusal included.
  wait_until([&] { return mosquitto_connect(mosq_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS; });
  mosquitto_loop_start(mosq_);
  wait_until([&] { return connack() >= 0; });
}

MqttClient::MqttClient(const Broker& broker) : MqttClient(broker.port(), broker.client_user(), broker.client_password()) {}

MqttClient::~MqttClient() {
  // The network thread ends by itself once disconnected; cancelling it (force) can leave one of
  // the library's mutexes locked as it is destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  // The network thread has been joined by now, so no callback can still use `mosq_` or this
  // object.
  mosquitto_destroy(mosq_);
}

bool MqttClient::connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return connected_;
}

int MqttClient::connack() const {
  std::lock_guard<std::mutex> g(lock_);
  return connack_;
}

void MqttClient::on_connect(struct mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> g(c->lock_);
  c->connected_ = rc == 0;
  c->connack_ = rc;
  if (rc != 0) return;
  // The clean session leaves the broker without the earlier subscriptions, so they are sent again
  // at each accepted connection.
  for (const auto& [topic, qos] : c->subscriptions_) mosquitto_subscribe(m, nullptr, topic.c_str(), qos);
}

void MqttClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg,
                            const mosquitto_property* props) {
  // Read first, so that neither the copying below nor a wait for the lock is counted in the
  // arrival time.
  int64_t now = monotonic_ns();
  auto* c = static_cast<MqttClient*>(self);
  Message m{msg->topic ? msg->topic : "",
            std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(std::max(0, msg->payloadlen))),
            "", msg->retain, {}, now};
  void* data = nullptr;
  uint16_t size = 0;
  // The library hands out an allocated copy, which is freed here. The bytes may contain zeros,
  // hence the length in assign().
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size, false)) {
    m.correlation.assign(static_cast<const char*>(data), size);
    free(data);
  }
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    char* name = nullptr;
    char* value = nullptr;
    if (mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY &&
        mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false))
      m.user.emplace_back(name ? name : "", value ? value : "");
    free(name);
    free(value);
  }
  std::lock_guard<std::mutex> g(c->lock_);
  if (c->hook_) c->hook_(m);
  if (c->keep_) c->messages_.push_back(std::move(m));
}

void MqttClient::on_subscribe(struct mosquitto*, void* self, int mid, int count, const int* granted,
                               const mosquitto_property*) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> g(c->lock_);
  c->granted_.emplace_back(mid, count > 0 ? granted[0] : -1);
}

int MqttClient::subscribe_acked(const std::string& topic, int qos) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Recorded before it is sent, so a reconnection in the meantime renews it too. It stays
    // recorded even when the broker refuses it or the call returns -1.
    subscriptions_.emplace_back(topic, qos);
  }
  int mid = 0;
  if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return -1;
  int answer = -1;
  // The answer can arrive before mosquitto_subscribe has returned; on_subscribe stores it either
  // way and it is found by id here. With (3, 1) and (4, 135) stored, message id 4 gives 135, a
  // refusal.
  wait_until([&] {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [id, code] : granted_)
      if (id == mid) answer = code;
    return answer != -1;
  }, std::chrono::seconds(5));
  return answer;
}

void MqttClient::subscribe(const std::string& topic, int qos) {
  subscribe_acked(topic, qos);
  // The broker takes one client's requests in order: once the probe is back, it delivers to the
  // subscription too.
  sync();
}

void MqttClient::disconnect(int reason) { mosquitto_disconnect_v5(mosq_, reason, nullptr); }

bool MqttClient::sync() {
  std::string probe;
  bool kept;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The object's address and a counter make the topic distinct for each client and call, so a
    // late probe from an earlier call is not taken for this one.
    probe = "rcunit-test/probe/" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "/" + std::to_string(probes_++);
    // The probe has to be kept to be seen, so keeping is switched on for the length of the call,
    // whatever keep_messages() said.
    kept = keep_;
    keep_ = true;
  }
  mosquitto_subscribe(mosq_, nullptr, probe.c_str(), 1);
  publish(probe, "x");
  bool back = wait_until([&] { return !messages_on(probe).empty(); }, std::chrono::seconds(5));
  mosquitto_unsubscribe(mosq_, nullptr, probe.c_str());
  std::lock_guard<std::mutex> g(lock_);
  keep_ = kept;
  // With keeping off before the call, whatever gathered meanwhile goes, along with anything still
  // held from earlier.
  if (!kept) messages_.clear();
  messages_.erase(std::remove_if(messages_.begin(), messages_.end(), [&](const Message& m) { return m.topic == probe; }),
                  messages_.end());
  return back;
}

int MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  return mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              retain, nullptr);
}

int MqttClient::publish_v5(const std::string& topic, const std::string& payload, const Publish& o) {
  mosquitto_property* props = nullptr;
  if (!o.response_topic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, o.response_topic.c_str());
  if (!o.correlation.empty())
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, o.correlation.data(),
                                  static_cast<uint16_t>(o.correlation.size()));
  if (o.expiry_s >= 0) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<uint32_t>(o.expiry_s));
  for (const auto& [name, value] : o.user)
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
  int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), o.qos,
                                o.retain, props);
  // The publish call copies the properties it needs, so the list is still ours to free, also when
  // the call failed.
  mosquitto_property_free_all(&props);
  return rc;
}

std::vector<Message> MqttClient::messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return messages_;
}

std::vector<Message> MqttClient::messages_on(const std::string& topic) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Message> out;
  for (const Message& m : messages_)
    if (m.topic == topic) out.push_back(m);
  return out;
}

void MqttClient::clear() {
  std::lock_guard<std::mutex> g(lock_);
  messages_.clear();
}

void MqttClient::set_hook(std::function<void(const Message&)> hook) {
  std::lock_guard<std::mutex> g(lock_);
  hook_ = std::move(hook);
}

void MqttClient::keep_messages(bool keep) {
  std::lock_guard<std::mutex> g(lock_);
  keep_ = keep;
}

// `from` is an index into the messages on this topic, so the caller takes the count first and must
// not clear() in between: with 2, seen[0] and seen[1] are skipped. One message must hold the
// status and every part; with no parts any online status will do.
bool online_after(MqttClient& client, const std::string& topic, size_t from, const std::vector<std::string>& parts,
                  std::chrono::milliseconds deadline) {
  auto holds = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  return wait_until(
      [&] {
        auto seen = client.messages_on(topic);
        for (size_t i = from; i < seen.size(); ++i) {
          if (!holds(seen[i].payload, "\"status\":\"online\"")) continue;
          if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return holds(seen[i].payload, p); }))
            return true;
        }
        return false;
      },
      deadline, std::chrono::milliseconds(50));
}

bool back_online_after(MqttClient& client, const std::string& topic, size_t from, std::chrono::milliseconds deadline) {
  return wait_until(
      [&] {
        auto seen = client.messages_on(topic);
        // The first loop stops at an offline status, the second goes on from there to an online
        // one. For online, offline, online and `from` 0, `i` stops at 1, then at 2, and 2 < 3
        // gives true; without an offline status `i` reaches the end and the wait goes on.
        size_t i = from;
        while (i < seen.size() && seen[i].payload.find("\"status\":\"offline\"") == std::string::npos) ++i;
        while (i < seen.size() && seen[i].payload.find("\"status\":\"online\"") == std::string::npos) ++i;
        return i < seen.size();
      },
      deadline, std::chrono::milliseconds(50));
}

}  // namespace support
