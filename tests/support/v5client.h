// An MQTT 5 test client for the system tests: it sets and reads the properties the unit uses
// (response topic, correlation data, message expiry) and keeps every message it receives.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "broker.h"
#include "support.h"

namespace support {

struct Received {
  std::string topic, payload, correlation;
  bool retain;
};

// An MQTT 5 client that sets and reads the properties the unit uses; a hook may look at each
// message as it arrives, on the client's own thread.
class V5Client {
 public:
  explicit V5Client(const Broker& broker) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!broker.client_user().empty())
      mosquitto_username_pw_set(m_, broker.client_user().c_str(), broker.client_password().c_str());
    mosquitto_connect_v5_callback_set(m_, [](struct mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      static_cast<V5Client*>(self)->up_ = rc == 0;
    });
    mosquitto_message_v5_callback_set(m_, &V5Client::on_message);
    mosquitto_connect(m_, "127.0.0.1", broker.port(), 60);
    mosquitto_loop_start(m_);
    wait_until([&] { return up_.load(); });
  }
  ~V5Client() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);  // a cancelled network thread can leave a mutex locked
    mosquitto_destroy(m_);
  }
  void subscribe(const std::string& topic) {
    mosquitto_subscribe(m_, nullptr, topic.c_str(), 1);
    // Our own round trip: once it is back, the broker holds the subscription.
    std::string probe = "probe/" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "/" + std::to_string(probes_++);
    mosquitto_subscribe(m_, nullptr, probe.c_str(), 1);
    publish(probe, "x");
    wait_until([&] { return !on(probe).empty(); }, std::chrono::seconds(5));
  }
  void publish(const std::string& topic, const std::string& payload, const std::string& response = "",
               const std::string& correlation = "", int expiry_s = -1, bool retain = false) {
    mosquitto_property* props = nullptr;
    if (!response.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response.c_str());
    if (!correlation.empty())
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                    static_cast<uint16_t>(correlation.size()));
    if (expiry_s >= 0) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s);
    mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain, props);
    mosquitto_property_free_all(&props);
  }
  std::vector<Received> on(const std::string& topic) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Received> out;
    for (const Received& r : received_)
      if (r.topic == topic) out.push_back(r);
    return out;
  }
  std::function<void(const Received&)> hook;

 private:
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg,
                         const mosquitto_property* props) {
    auto* c = static_cast<V5Client*>(self);
    Received r{msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen), "", msg->retain};
    void* data = nullptr;
    uint16_t size = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size, false)) {
      r.correlation.assign(static_cast<const char*>(data), size);
      free(data);
    }
    if (c->hook) c->hook(r);
    std::lock_guard<std::mutex> g(c->lock_);
    c->received_.push_back(r);
  }
  struct mosquitto* m_;
  std::atomic<bool> up_{false};
  int probes_ = 0;
  std::mutex lock_;
  std::vector<Received> received_;
};

}  // namespace support
