#include "messaging/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/counters.h"
#include "identity/judg.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "messaging/command_queue.h"
#include "messaging/control.h"
#include "messaging/dispatch.h"
#include "messaging/goodbye.h"
#include "messaging/link_rtt.h"
#include "messaging/stall.h"
#include "messaging/status.h"
#include "messaging/unit_clock.h"
#include "settings/settings.h"

namespace {

// Failover between brokers: the entry of broker_host's list in use, and whether the connection
// to it worked. Only the MQTT thread touches them.
size_t broker_index = 0;
bool connection_worked = false;
// The message id of the control requests' subscription on this connection (0: none).
int control_mid = 0;
// This broker refused the login while the will was set (CONNACK 135 or 144, as ejabberd answers
// for a will outside the account's rights): the will and the status stay off with it until the
// unit restarts or moves to another broker of its list, so that the status cannot lock it out.
bool will_refused_here = false;
bool retry_without_will = false;  // the next attempt goes to the same broker, without the will

// Topic, properties and headers of a command: its response topic and correlation data included.
constexpr uint32_t kPacketRoom = 1024;

uint32_t max_packet_bytes() { return static_cast<uint32_t>(g_settings.command_max_bytes) + kPacketRoom; }

const char* broker_in_use() {
  const Settings& s = g_settings;
  return s.brokers.empty() ? s.broker_host.c_str() : s.brokers[broker_index % s.brokers.size()].host.c_str();
}

bool failover() { return g_settings.brokers.size() > 1; }

void on_disconnect(struct mosquitto* m, void*, int rc) {
  status_gone();
  if (rc != 0) count_event(Count::kConnectionsLost);
  if (rc != 0) my_zlog_warn("Connection to the broker lost: %s", mosquitto_strerror(rc));
  // With a list, a lost connection goes to the next broker, not back to the same one: leave the
  // library's loop so that the session thread connects anew.
  if (rc != 0 && failover()) mosquitto_disconnect(m);
  session_up_set(false);
}

void on_confirmed(struct mosquitto*, void*, int mid) { session_confirmed(mid); }

// Besides the status only diagnostics answers go out at QoS 1: a refusal in the status's PUBACK
// (mosquitto's 135 for a topic the ACL does not grant) means this broker drops it; the unit stops
// sending it there.
void on_published(struct mosquitto*, void*, int mid, int reason, const mosquitto_property*) {
  Sent sent = link_rtt_acked(mid, monotonic_ms());
  session_confirmed(mid);
  stall_acknowledged(mid);
  if (reason < 0x80 || status_suspended()) return;
  if (sent == Sent::kReply) {
    my_zlog_warn("Broker %s drops a diagnostics answer (reason %d): grant the unit its reply topics", broker_in_use(),
                 reason);
    return;
  }
  my_zlog_warn("Broker %s drops the status on %s (reason %d): no status to this broker; grant the unit that topic",
               broker_in_use(), status_topic().c_str(), reason);
  status_suspend(true);
}

// The subscription to the control requests: a reason code from 0x80 on is the broker's refusal.
void on_subscribed(struct mosquitto* m, void*, int mid, int count, const int* granted) {
  if (mid != control_mid || control_mid == 0) return;
  bool ok = count >= 1 && granted && granted[0] < 0x80;
  if (!ok)
    my_zlog_error("Subscribe to %s/+ refused by the broker (reason %d): the control requests cannot reach this unit",
                  control_topic().c_str(), count >= 1 && granted ? granted[0] : -1);
  status_control_set(ok);
  status_publish_online(m);
}

}  // namespace

int mqtt_init() {
  mosquitto_lib_init();
  struct mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (!m) {
    my_zlog_fatal("Failed to create Mosquitto client");
    return -1;
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A reply or status written while an earlier packet awaits its ACK goes out at once, not after
  // the broker's delayed ACK (up to 40 ms).
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // The telemetry thread publishes through this client while this thread runs its loop.
  mosquitto_threaded_set(m, true);
  mosq.store(m);
  return 0;
}

void mqtt_create(struct mosquitto* m) {
  if (!m) return;
  mosquitto_reconnect_delay_set(m, 2, 10, true);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_publish_v5_callback_set(m, on_published);
  mosquitto_unsubscribe_callback_set(m, on_confirmed);
  mosquitto_subscribe_callback_set(m, on_subscribed);
  // The v5 callback sees the properties (response topic, correlation data, expiry) and hands
  // the message to dispatch.
  mosquitto_message_v5_callback_set(m, on_message_v5);
  stall_barrier_set(status_publish_again);
  if (will_refused_here)
    mosquitto_will_clear(m);
  else
    status_will_set(m);
  const Settings& s = g_settings;
  mosquitto_username_pw_set(m, s.broker_user.empty() ? nullptr : s.broker_user.c_str(),
                            s.broker_password.empty() ? nullptr : s.broker_password.c_str());
  if (!s.broker_cafile.empty()) {
    int t = mosquitto_tls_set(m, s.broker_cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (t != MOSQ_ERR_SUCCESS) my_zlog_warn("TLS set-up failed (%s): %s", s.broker_cafile.c_str(), mosquitto_strerror(t));
  }
  BrokerAddress to = s.brokers.empty() ? BrokerAddress{s.broker_host, s.broker_port}
                                       : s.brokers[broker_index % s.brokers.size()];
  if (failover()) my_zlog_debug("Connecting to broker %s port %d", to.host.c_str(), to.port);
  link_broker_set(to.host + ":" + std::to_string(to.port));
  // The largest packet the unit takes: a command of command_max_bytes with room for its topic and
  // properties. A broker that honours it withholds a larger one, so that it is never even read.
  mosquitto_property* props = nullptr;
  mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, max_packet_bytes());
  rc = mosquitto_connect_bind_v5(m, to.host.c_str(), to.port, s.broker_keepalive_s, nullptr, props);
  mosquitto_property_free_all(&props);
  if (rc != 0) my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

bool mqtt_failover() {
  bool worked = connection_worked;
  connection_worked = false;
  size_t n = g_settings.brokers.size();
  if (retry_without_will) {
    retry_without_will = false;
    return worked;
  }
  if (n > 1) {
    // After a working connection the order starts over at the first (or goes on to the second
    // when the first is the one just lost); after a failed one, the next in the list.
    if (worked)
      broker_index = broker_index == 0 ? 1 : 0;
    else
      broker_index = (broker_index + 1) % n;
    // Another broker: the will and the status are tried again there.
    will_refused_here = false;
    status_suspend(false);
    count_event(Count::kFailovers);
    my_zlog_warn("Broker %s port %d next", g_settings.brokers[broker_index].host.c_str(),
                 g_settings.brokers[broker_index].port);
  }
  return worked;
}

// The library wakes its loop for every packet, for a publish from another thread and for the
// keepalive's next ping, whatever the timeout: a long one spares the idle unit a wake-up a second.
constexpr int kLoopTimeoutMs = 3600 * 1000;

void mqtt_cycle(struct mosquitto* m) {
  if (m) mosquitto_loop_forever(m, kLoopTimeoutMs, 1);
}

void on_connect(struct mosquitto* m, void*, int result) {
  bool will_set = !will_refused_here && !status_topic().empty();
  if (will_set && (result == MQTT_RC_NOT_AUTHORIZED || result == MQTT_RC_TOPIC_NAME_INVALID)) {
    my_zlog_warn("Broker %s refused the login with the will on %s (reason %d): connecting without the will and the "
                 "status; grant the unit that topic",
                 broker_in_use(), status_topic().c_str(), result);
    will_refused_here = true;
    retry_without_will = true;
    status_suspend(true);
    // The library's next attempt goes without it.
    mosquitto_will_clear(m);
    return;
  }
  if (result != 0) {
    fprintf(stderr, "Connection failed with code %d\n", result);
    my_zlog_fatal("Connection failed");
    if (failover()) mosquitto_disconnect(m);
    return;
  }
  connection_worked = true;
  count_event(Count::kConnections);
  my_zlog_debug("Connected to broker");
  stall_connected();
  session_up_set(true);
  // Nothing sent before this connection is acted on.
  command_drop_waiting("the connection to the broker was renewed");
  int sub = mosquitto_subscribe(m, nullptr, TOPIC, 0);
  std::string control = control_topic();
  control_mid = 0;
  // QoS 1 for the requests: an emergency stop is not lost to a full socket buffer.
  if (sub == MOSQ_ERR_SUCCESS && !control.empty())
    sub = mosquitto_subscribe(m, &control_mid, (control + "/+").c_str(), 1);
  if (sub != MOSQ_ERR_SUCCESS) {
    // Connected but deaf: drop the connection so that the reconnection subscribes again.
    my_zlog_error("Subscribe to %s failed: %s", TOPIC, mosquitto_strerror(sub));
    mosquitto_disconnect(m);
    return;
  }
  // With control requests, "online" waits for the broker's answer to their subscription, so
  // that the status says whether they can reach the unit.
  if (control.empty()) status_publish_online(m);
}

void mqtt_clean(struct mosquitto* m) {
  if (!m) return;
  struct mosquitto* current = m;
  mosq.compare_exchange_strong(current, nullptr);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  my_zlog_notice("清理成功");
}

namespace {

// Nothing more in the socket's buffer (or no socket to ask).
bool socket_empty(struct mosquitto* m) {
  int fd = m ? mosquitto_socket(m) : -1;
  int pending = 0;
  return fd < 0 || ioctl(fd, FIONREAD, &pending) != 0 || pending == 0;
}

}  // namespace

void on_message_v5(struct mosquitto* m, void*, const struct mosquitto_message* msg,
                   const mosquitto_property* props) {
  Arrival arrival;
  char* response = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
    std::string why;
    if (ack_topic_allowed(response, why)) {
      arrival.route.topic = response;
    } else {
      my_zlog_warn("No reply to %s: %s", log_excerpt(response, strlen(response)).c_str(), why.c_str());
    }
    free(response);
    void* data = nullptr;
    uint16_t size = 0;
    if (!arrival.route.topic.empty() &&
        mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size, false)) {
      arrival.route.correlation.assign(static_cast<const char*>(data), size);
      free(data);
    }
  }
  uint32_t expiry = 0;
  if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
    arrival.expires = std::chrono::steady_clock::now() + std::chrono::seconds(expiry);
  arrival.read_at_ms = unit_clock_ms();
  arrival.after_stall = stall_window(monotonic_ms(), g_settings.command_ttl_ms, socket_empty(m));
  command_receive(msg, arrival);
}

