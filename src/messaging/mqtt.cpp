#include "messaging/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "actuation/actuation.h"
#include "base/handles.h"
#include "base/process.h"
#include "camera/opensh.h"
#include "identity/device_change.h"
#include "identity/fileopen.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "messaging/ack.h"
#include "messaging/command_queue.h"
#include "messaging/driver_hold.h"
#include "messaging/freshness.h"
#include "messaging/status.h"
#include "messaging/worker.h"
#include "sensors/INA226.h"
#include "sensors/battery.h"
#include "sensors/heat.h"
#include "sensors/warm.h"
#include "settings/settings.h"

std::atomic<struct mosquitto*> mosq{nullptr};
time_t gStart = 0;
int rc = 0;
uint8_t gvalt[4];
int gmessage_type = 10086;
uint8_t typeTemp, modeTemp, valTemp, pinTemp;

namespace {

int message = 1;
std::atomic<std::chrono::steady_clock::rep> started_at{0};
const char* glat = nullptr;
const char* glon = nullptr;

using Json = JsonHandle;
using Clock = std::chrono::steady_clock;

// What the MQTT 5 properties of the message in hand said (on_message_v5 fills it in).
struct Arrival {
  AckRoute route;
  Clock::time_point expires = Clock::time_point::max();
};
Arrival arrival;

// The goodbye waits for the broker to take the offline status before it disconnects.
std::mutex session_lock;
std::condition_variable session_changed;
bool session_up = false;
// Message ids the broker confirmed (PUBACK, UNSUBACK) since the goodbye began.
std::set<int> confirmed;

// Waits for the broker to confirm a message id; the library is called without the lock held.
bool confirmed_within(int mid, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> g(session_lock);
  return session_changed.wait_for(g, limit, [mid] { return confirmed.count(mid) > 0 || !session_up; }) &&
         confirmed.count(mid) > 0;
}

// A number item of a command, or null after a warn line naming what is wrong.
const cJSON* number_item(const cJSON* object, const char* parent, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) {
    ack_drop(AckResult::kDropped, kAckBadItem, "Command dropped: %s.%s is %s", parent, key,
             item ? "not a number" : "missing");
    return nullptr;
  }
  return item;
}

bool is_object(const cJSON* item, const char* name) {
  if (cJSON_IsObject(item)) return true;
  ack_drop(AckResult::kDropped, kAckBadItem, "Command dropped: %s is not an object", name);
  return false;
}

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The optional fields of head that guard against stale and reordered commands.
struct Guards {
  std::string sender;  // head.driver, or "" for every sender that names none
  bool has_driver = false;
  bool has_ts = false, has_ttl = false, has_seq = false;
  int64_t ts = 0, ttl = 0, seq = -1;
};

// A whole number of at most `max` read from the number itself (the int view would cut a
// millisecond stamp), or false.
bool whole_number(const cJSON* item, double max, int64_t& out) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  if (!(v >= 0 && v <= max) || v != static_cast<double>(static_cast<int64_t>(v))) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool read_guards(const cJSON* head, Guards& g) {
  if (!cJSON_IsObject(head)) return true;
  if (const cJSON* driver = cJSON_GetObjectItem(head, "driver")) {
    std::string why = cJSON_IsString(driver) ? driver_name_problem(driver->valuestring) : "is not a string";
    if (!why.empty()) {
      ack_drop(AckResult::kDropped, kAckBadField, "Command dropped: head.driver %s", why.c_str());
      return false;
    }
    g.sender = driver->valuestring;
    g.has_driver = true;
  }
  struct Field {
    const char* name;
    double max;
    bool& present;
    int64_t& value;
  } fields[] = {{"ts", 9007199254740991.0, g.has_ts, g.ts},  // 2^53 - 1: exact in a double
                {"ttl", 86400000.0, g.has_ttl, g.ttl},
                {"seq", 2147483647.0, g.has_seq, g.seq}};
  for (Field& f : fields) {
    const cJSON* item = cJSON_GetObjectItem(head, f.name);
    if (!item) continue;
    if (!whole_number(item, f.max, f.value)) {
      ack_drop(AckResult::kDropped, kAckBadField, "Command dropped: head.%s is not a whole number from 0 to %.0f",
               f.name, f.max);
      return false;
    }
    f.present = true;
  }
  if (g.has_ttl && !g.has_ts) {
    ack_drop(AckResult::kDropped, kAckBadField, "Command dropped: head.ttl without head.ts");
    return false;
  }
  return true;
}

// Stale or out-of-order commands are dropped here; false when this one is.
bool passes_guards(const cJSON* head, const Guards& g) {
  const char* who = g.sender.empty() ? "the unnamed sender" : g.sender.c_str();
  if (g.has_ts) {
    int64_t ttl = g.has_ttl ? g.ttl : g_settings.command_ttl_ms;
    int64_t age = 0;
    Freshness f = freshness_judge(g.sender, monotonic_ms(), g.ts, ttl,
                                  static_cast<int64_t>(g_settings.command_resync_s) * 1000, age);
    if (f == Freshness::kRelearned)
      my_zlog_warn("Every command from %s has been stale for %d s: its clock is learned afresh", who,
                   g_settings.command_resync_s);
    if (f == Freshness::kStale) {
      ack_drop(AckResult::kDropped, kAckStale, "Command dropped: stale, %lld ms later than its time to live of %lld ms",
               static_cast<long long>(age - ttl), static_cast<long long>(ttl));
      return false;
    }
  }
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  // The counter is that of the commands that move or free the unit; never the latch's.
  bool ordered = cJSON_IsNumber(type) && (type->valueint == 3 || type->valueint == 4 || type->valueint == kRearmMessage);
  if (g.has_seq && ordered) {
    int64_t last = 0;
    if (order_judge(g.sender, g.seq, last) == Order::kRepeat) {
      ack_drop(AckResult::kDropped, kAckOutOfOrder,
               "Command dropped: seq %lld is not above %lld, the last one from %s (a replay or a reorder)",
               static_cast<long long>(g.seq), static_cast<long long>(last), who);
      return false;
    }
  }
  return true;
}

int message_type_of(const cJSON* head) {
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  return cJSON_IsObject(head) && cJSON_IsNumber(type) ? type->valueint : -1;
}

// The emergency stop: {"head":{"message_type":5}}, a body optional ({"reason":"..."}). It
// needs nothing else of a command and no check may hold it back.
bool is_latch(const cJSON* root) { return message_type_of(cJSON_GetObjectItem(root, "head")) == kLatchMessage; }

void latch_by_message(const cJSON* root) {
  const cJSON* reason = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "body"), "reason");
  std::string why = cJSON_IsString(reason) ? log_excerpt(reason->valuestring, strlen(reason->valuestring))
                                           : "emergency stop message";
  if (actuation_latch(LatchCause::kMessage, why))
    my_zlog_error("Emergency stop latched by a message: %s", why.c_str());
  else
    my_zlog_warn("Emergency stop message: already latched");
  status_refresh();
}

// A latch message that a check before the parse would drop (the quiet time, the retained rule).
bool latch_in(const char* payload, int length) {
  if (!payload || length <= 0 || length > g_settings.command_max_bytes) return false;
  Json root(cJSON_ParseWithLength(payload, static_cast<size_t>(length)));
  if (!root || !is_latch(root.get())) return false;
  latch_by_message(root.get());
  return true;
}

void rearm_by_message() {
  switch (actuation_rearm()) {
    case Rearm::kRearmed:
      my_zlog_warn("Emergency stop re-armed: the unit stays at rest until the next drive command");
      command_drop_waiting("it arrived before the re-arm", kAckBeforeRearm);
      break;
    case Rearm::kNotLatched:
      ack_note(AckResult::kIgnored, kAckIgnored, "the emergency stop is not latched");
      break;
    case Rearm::kInputActive:
      ack_drop(AckResult::kRefused, kAckRearmRefused, "Re-arm refused: the stop input is active");
      break;
    case Rearm::kBatteryCritical:
      ack_drop(AckResult::kRefused, kAckRearmRefused,
               "Re-arm refused: battery critical (not yet above battery_critical_v plus battery_hysteresis_v)");
      break;
    case Rearm::kNotSaved:
      ack_drop(AckResult::kRefused, kAckRearmRefused, "Re-arm refused: the latch file cannot be removed");
      break;
    case Rearm::kHalted:
      ack_note(AckResult::kRefused, kAckHalted, "the unit is stopping");
      break;
  }
  status_refresh();
}

void release_by_message(const Guards& g) {
  if (!g.has_driver) {
    ack_drop(AckResult::kRefused, kAckReleaseRefused, "Release refused: it names no driver");
    return;
  }
  std::string holder;
  switch (driver_release(g.sender, monotonic_ms(), g_settings.driver_hold_ms, holder)) {
    case HoldRelease::kReleased:
      my_zlog_info("Driver %s released the unit", g.sender.c_str());
      status_refresh();
      break;
    case HoldRelease::kOtherHolder:
      ack_drop(AckResult::kRefused, kAckReleaseRefused, "Release refused: the unit is held by driver %s",
               holder.c_str());
      break;
    case HoldRelease::kNotHeld:
      ack_note(AckResult::kIgnored, kAckIgnored, "no driver holds the unit");
      break;
  }
}

// The sender of the drive or pin command in hand (handle_command sets it).
std::string command_driver;
bool command_names_driver = false;

// One driver at a time: decided for a command that passed every other check, so that a
// dropped one neither takes nor renews a hold.
bool driver_admits() {
  std::string why;
  bool changed = false;
  bool admitted = driver_hold_admit(command_names_driver ? command_driver : "", monotonic_ms(),
                                    g_settings.driver_hold_ms, g_settings.driver_required, why, changed);
  if (changed) status_refresh();
  if (!admitted) ack_drop(AckResult::kRefused, kAckHeld, "Command refused: %s", why.c_str());
  return admitted;
}

// The command record in gvalt, with what its arrival said, to be applied (command_put).
void hand_over(PendingCommand::Kind kind) {
  PendingCommand command;
  command.kind = kind;
  memcpy(command.record, gvalt, sizeof command.record);
  command.expires = arrival.expires;
  command.generation = actuation_arm_generation();
  command.route = ack_take();
  command_put(command);
}

// The rename in hand on the worker: its reply goes out just before its reboot.
AckRoute rename_route;

void before_rename_reboot() {
  ack_send(rename_route, AckResult::kApplied, kAckApplied, "");
  rename_route = AckRoute{};
  mqtt_goodbye("renamed");
}

void refuse_busy(const AckRoute& route, const char* what) {
  my_zlog_warn("Command dropped: a %s while 4 reboots or renames wait", what);
  ack_send(route, AckResult::kRefused, kAckBusy, "too many reboots or renames wait");
}

// Failover between brokers: the entry of broker_host's list in use, and whether the connection
// to it worked. Only the MQTT thread touches them.
size_t broker_index = 0;
bool connection_worked = false;

bool failover() { return g_settings.brokers.size() > 1; }

void on_disconnect(struct mosquitto* m, void*, int rc) {
  status_gone();
  if (rc != 0) my_zlog_warn("Connection to the broker lost: %s", mosquitto_strerror(rc));
  // With a list, a lost connection goes to the next broker, not back to the same one: leave the
  // library's loop so that the session thread connects anew.
  if (rc != 0 && failover()) mosquitto_disconnect(m);
  std::lock_guard<std::mutex> g(session_lock);
  session_up = false;
  session_changed.notify_all();
}

void on_confirmed(struct mosquitto*, void*, int mid) {
  std::lock_guard<std::mutex> g(session_lock);
  if (confirmed.size() < 4096) confirmed.insert(mid);
  session_changed.notify_all();
}

}  // namespace

std::string unit_topic(const std::string& pattern) {
  std::string id = TOPIC3 ? TOPIC3 : "";
  std::string out = pattern;
  for (size_t at = out.find("<ID>"); at != std::string::npos; at = out.find("<ID>", at + id.size())) out.replace(at, 4, id);
  return out;
}

void mqtt_mark_start(std::chrono::steady_clock::time_point at) {
  gStart = time(nullptr);
  started_at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

int mqtt_init() {
  mosquitto_lib_init();
  struct mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (!m) {
    my_zlog_fatal("Failed to create Mosquitto client");
    return -1;
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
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
  mosquitto_publish_callback_set(m, on_confirmed);
  mosquitto_unsubscribe_callback_set(m, on_confirmed);
  // The v5 callback sees the properties (response topic, correlation data, expiry) and hands
  // the message to on_message.
  mosquitto_message_v5_callback_set(m, on_message_v5);
  status_will_set(m);
  rename_before_reboot(before_rename_reboot);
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
  rc = mosquitto_connect(m, to.host.c_str(), to.port, s.broker_keepalive_s);
  if (rc != 0) my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

bool mqtt_failover() {
  bool worked = connection_worked;
  connection_worked = false;
  size_t n = g_settings.brokers.size();
  if (n > 1) {
    // After a working connection the order starts over at the first (or goes on to the second
    // when the first is the one just lost); after a failed one, the next in the list.
    if (worked)
      broker_index = broker_index == 0 ? 1 : 0;
    else
      broker_index = (broker_index + 1) % n;
    my_zlog_warn("Broker %s port %d next", g_settings.brokers[broker_index].host.c_str(),
                 g_settings.brokers[broker_index].port);
  }
  return worked;
}

void mqtt_cycle(struct mosquitto* m) {
  if (m) mosquitto_loop_forever(m, -1, 1);
}

void on_connect(struct mosquitto* m, void*, int result) {
  if (result != 0) {
    fprintf(stderr, "Connection failed with code %d\n", result);
    my_zlog_fatal("Connection failed");
    if (failover()) mosquitto_disconnect(m);
    return;
  }
  connection_worked = true;
  my_zlog_debug("Connected to broker");
  {
    std::lock_guard<std::mutex> g(session_lock);
    session_up = true;
  }
  // Nothing sent before this connection is acted on.
  command_drop_waiting("the connection to the broker was renewed");
  int sub = mosquitto_subscribe(m, nullptr, TOPIC, 0);
  if (sub != MOSQ_ERR_SUCCESS) {
    // Connected but deaf: drop the connection so that the reconnection subscribes again.
    my_zlog_error("Subscribe to %s failed: %s", TOPIC, mosquitto_strerror(sub));
    mosquitto_disconnect(m);
    return;
  }
  status_publish_online(m);
}

void mqtt_clean(struct mosquitto* m) {
  if (!m) return;
  struct mosquitto* current = m;
  mosq.compare_exchange_strong(current, nullptr);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  my_zlog_notice("清理成功");
}

bool mqtt_goodbye(const char* reason) {
  struct mosquitto* m = mosq.load();
  if (!m) return false;
  {
    std::lock_guard<std::mutex> g(session_lock);
    if (!session_up) return false;
    confirmed.clear();
  }
  status_gone();
  // No more commands first: a socket closed with commands still unread ends in a reset, and a
  // broker that sees the reset before the DISCONNECT sends the will after all.
  int mid = 0;
  if (mosquitto_unsubscribe(m, &mid, TOPIC) == MOSQ_ERR_SUCCESS && !confirmed_within(mid, std::chrono::seconds(1)))
    my_zlog_warn("Unsubscribe from %s not confirmed", TOPIC);
  std::string topic = status_topic();
  if (!topic.empty()) {
    std::string text = status_offline_text(reason, true);
    int sent = mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, true);
    if (sent != MOSQ_ERR_SUCCESS)
      my_zlog_warn("Status to %s not sent: %s", topic.c_str(), mosquitto_strerror(sent));
    else if (!confirmed_within(mid, std::chrono::seconds(2)))
      my_zlog_warn("Status %s not confirmed by the broker", reason);
  }
  // The DISCONNECT must be on the wire before a stopping process dies: the loop reports the
  // session closed once it has written it.
  if (mosquitto_disconnect_v5(m, MQTT_RC_NORMAL_DISCONNECTION, nullptr) == MOSQ_ERR_SUCCESS) {
    std::unique_lock<std::mutex> g(session_lock);
    if (!session_changed.wait_for(g, std::chrono::seconds(2), [] { return !session_up; }))
      my_zlog_warn("Disconnect not confirmed");
  }
  my_zlog_info("Disconnected from the broker: %s", reason);
  return true;
}

void on_message_v5(struct mosquitto* m, void* user, const struct mosquitto_message* msg,
                   const mosquitto_property* props) {
  arrival = Arrival{};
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
    arrival.expires = Clock::now() + std::chrono::seconds(expiry);
  on_message(m, user, msg);
  arrival = Arrival{};
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* msg) {
  ack_open(arrival.route);
  auto elapsed = Clock::now().time_since_epoch() - Clock::duration(started_at.load(std::memory_order_relaxed));
  bool quiet = elapsed <= std::chrono::seconds(g_settings.command_quiet_s);
  if ((quiet || (msg && msg->retain)) && msg && latch_in(static_cast<const char*>(msg->payload), msg->payloadlen)) {
    // An emergency stop is obeyed whenever it comes.
  } else if (quiet) {
    my_zlog_warn("正在处理过期消息");
    ack_note(AckResult::kDropped, kAckQuiet, "within command_quiet_s of the start");
  } else if (msg && msg->retain) {
    // A retained command is one left on the broker and replayed at every connection.
    ack_drop(AckResult::kDropped, kAckRetained, "Ignored a retained command on %s", msg->topic ? msg->topic : "");
  } else if (msg) {
    handle_command(static_cast<const char*>(msg->payload), msg->payloadlen);
  }
  ack_close();
}

void handle_command(const char* payload, int length) {
  if (!payload || length <= 0) {
    // Logged as it always was (not at all); only a reply says so.
    ack_note(AckResult::kDropped, kAckNotJson, "the payload is empty");
    return;
  }
  // Refused before it is copied or parsed: a huge payload costs nothing but its reading.
  if (length > g_settings.command_max_bytes) {
    ack_drop(AckResult::kDropped, kAckTooLarge, "Command dropped: %d bytes, more than command_max_bytes (%d)", length,
             g_settings.command_max_bytes);
    return;
  }
  CText copy(static_cast<char*>(malloc(length + 1)));
  if (!copy) return;
  memcpy(copy.get(), payload, length);
  copy.get()[length] = '\0';

  const char* end = nullptr;
  // As a C string, the way the copy is terminated: a text cut short stops at its end, so the
  // error shows the empty rest.
  Json root(cJSON_ParseWithOpts(copy.get(), &end, 0));
  if (!root) {
    my_zlog_error("Error before: [%s]", end ? log_excerpt(end, strlen(end)).c_str() : "");
    ack_note(AckResult::kDropped, kAckNotJson, "not JSON");
    return;
  }
  if (is_latch(root.get())) {
    latch_by_message(root.get());
    return;
  }
  const cJSON* head = cJSON_GetObjectItem(root.get(), "head");
  Guards guards;
  if (!read_guards(head, guards)) return;
  ack_set_seq(guards.seq);
  command_driver = guards.sender;
  command_names_driver = guards.has_driver;
  if (!passes_guards(head, guards)) return;
  // The re-arm and the release need only their head, and must be fresh like any command.
  int type = message_type_of(head);
  if (type == kRearmMessage) return rearm_by_message();
  if (type == kReleaseMessage) return release_by_message(guards);
  if (cJSON* rename = cJSON_GetObjectItem(root.get(), "device_id")) {
    if (device_mqttchange_name(rename) == 0) my_zlog_debug("接收到设备号更改");
    return;
  }
  bool download = download_message(root.get()) == 0;
  if (download) my_zlog_debug("接收到dowwnload下载");
  int result = device_message(root.get());
  if (result != 0) my_zlog_debug("没有接收到控制信息，代码编号：%d", result);
  static const char* const kWhy[] = {"", "body is missing or not an object", "body lacks pwm_ctrl or pin_setctrl",
                                     "head is not an object or its message_type is not a number"};
  static const int kCode[] = {kAckApplied, kAckNoBody, kAckNoControls, kAckBadHead};
  if (download && result == 3)
    ack_note(AckResult::kIgnored, kAckIgnored, "a download message is not acted on");
  else if (result >= 1 && result <= 3)
    ack_note(AckResult::kDropped, kCode[result], kWhy[result]);
}

int device_mqttchange_name(cJSON* item) {
  const cJSON* id = cJSON_GetObjectItem(item, "id");
  const cJSON* date = cJSON_GetObjectItem(item, "date");
  if (!cJSON_IsObject(item) || !cJSON_IsString(id) || !cJSON_IsString(date)) {
    ack_drop(AckResult::kDropped, kAckBadItem,
             "Command dropped: device_id must be an object holding the strings id and date");
    return -1;
  }
  AckRoute route = ack_take();
  std::string new_id = id->valuestring, stamp = date->valuestring;
  bool posted = worker_post([route, new_id, stamp] {
    rename_route = route;
    if (device_changename_back(stamp.c_str(), new_id.c_str()) != 0)
      ack_send(route, AckResult::kRefused, kAckRenameRefused, "rename refused (the unit's log says why)");
    else if (!rename_route.topic.empty())  // no reboot came: there was no ID file to rename
      ack_send(route, AckResult::kIgnored, kAckIgnored, "there is no ID file to rename");
    rename_route = AckRoute{};
    my_zlog_debug("设备ID: %s", new_id.c_str());
    my_zlog_debug("日期: %s", stamp.c_str());
  });
  if (!posted) refuse_busy(route, "rename");
  return 0;
}

int download_message(cJSON* root) {
  const cJSON* down = cJSON_GetObjectItem(root, "down");
  if (!cJSON_IsObject(down)) return -1;
  const cJSON* site = cJSON_GetObjectItem(down, "site");
  if (cJSON_IsObject(site)) {
    const cJSON* name = cJSON_GetObjectItem(site, "name");
    const cJSON* url = cJSON_GetObjectItem(site, "url");
    if (cJSON_IsString(name) && cJSON_IsString(url)) {
      my_zlog_debug("Site Name: %s", name->valuestring);
      my_zlog_debug("Site URL: %s", url->valuestring);
    }
  }
  const cJSON* type = cJSON_GetObjectItem(down, "type");
  if (cJSON_IsObject(type)) {
    const cJSON* suf = cJSON_GetObjectItem(type, "suf");
    const cJSON* sername = cJSON_GetObjectItem(type, "sername");
    if (cJSON_IsString(suf) && cJSON_IsString(sername)) {
      my_zlog_debug("Type Suf: %s", suf->valuestring);
      my_zlog_debug("Type Sername: %s", sername->valuestring);
    }
  }
  return 0;
}

int device_message(cJSON* root) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsObject(head) || !cJSON_IsNumber(type)) return 3;
  const cJSON* body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) return 1;
  cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
  cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
  if (!pwm_ctrl || !pin_setctrl) return 2;

  gmessage_type = type->valueint;
  my_zlog_debug("message_type: %d", gmessage_type);
  switch (gmessage_type) {
    case 1: {
      AckRoute route = ack_take();
      bool posted = worker_post([route] {
        ack_send(route, AckResult::kApplied, kAckApplied, "");
        mqtt_goodbye("rebooting");
        run_shell(g_settings.reboot_command);
        my_zlog_debug("重启成功");
      });
      if (!posted) refuse_busy(route, "reboot");
      break;
    }
    case 2:
      refresh_cam();
      my_zlog_debug("刷新成功");
      break;
    // Each logs its own line once the command is applied (command_apply).
    case 3:
      message_3(pwm_ctrl);
      break;
    case 4:
      message_4(pin_setctrl);
      break;
    default:
      ack_note(AckResult::kIgnored, kAckIgnored, "message_type " + std::to_string(gmessage_type) + " is not one the unit acts on");
      break;
  }
  return 0;
}

int message_3(cJSON* pwm_ctrl) {
  if (!is_object(pwm_ctrl, "pwm_ctrl")) return -1;
  const cJSON* mode = number_item(pwm_ctrl, "pwm_ctrl", "mode");
  const cJSON* type = mode ? number_item(pwm_ctrl, "pwm_ctrl", "type") : nullptr;
  const cJSON* val = type ? number_item(pwm_ctrl, "pwm_ctrl", "val") : nullptr;
  if (!val) return -1;
  modeTemp = static_cast<uint8_t>(mode->valueint);
  typeTemp = static_cast<uint8_t>(type->valueint);
  valTemp = static_cast<uint8_t>(val->valueint);
  gvalt[0] = typeTemp;
  gvalt[1] = modeTemp;
  gvalt[2] = valTemp;
  gvalt[3] = 0;
  my_zlog_debug("typeTemp:%d", gvalt[0]);
  my_zlog_debug("modeTemp:%d", gvalt[1]);
  my_zlog_debug("valTemp:%d", gvalt[2]);
  if (!driver_admits()) return 0;
  hand_over(PendingCommand::Kind::kDrive);
  return 0;
}

int message_4(cJSON* pin_setctrl) {
  if (!is_object(pin_setctrl, "pin_setctrl")) return -1;
  const cJSON* pin = number_item(pin_setctrl, "pin_setctrl", "pin");
  const cJSON* val = pin ? number_item(pin_setctrl, "pin_setctrl", "val") : nullptr;
  if (!val) return -1;
  pinTemp = static_cast<uint8_t>(pin->valueint);
  valTemp = static_cast<uint8_t>(val->valueint);
  if (valTemp != 0) valTemp = 1;
  gvalt[0] = 0;
  gvalt[1] = pinTemp;
  gvalt[2] = valTemp;
  gvalt[3] = 0;
  my_zlog_debug("pinTemp:%d", gvalt[1]);
  my_zlog_debug("valTemp:%d", gvalt[2]);
  if (!driver_admits()) return 0;
  hand_over(PendingCommand::Kind::kPin);
  return 0;
}

char* report_text(float volts, float amperes) {
  char voltage[24], current[24];
  snprintf(voltage, sizeof voltage, "%.2f", volts);
  snprintf(current, sizeof current, "%.2f", amperes);
  const char* version = program_version();
  heat_tem();
  message = 1;
  cJSON* root = cJSON_CreateObject();
  cJSON* body = cJSON_CreateObject();
  cJSON* head = cJSON_CreateObject();
  if (!root || !body || !head) {
    cJSON_Delete(root);
    cJSON_Delete(body);
    cJSON_Delete(head);
    return nullptr;
  }
  Json tree(root);
  cJSON_AddStringToObject(body, "ip", ip_address);
  cJSON_AddStringToObject(body, "ID", TOPIC);
  cJSON_AddStringToObject(body, "V:", voltage);
  cJSON_AddStringToObject(body, "I:", current);
  cJSON_AddStringToObject(body, "Tem:", temperature);
  if (glat && *glat) cJSON_AddStringToObject(body, "N", glat);
  if (glon && *glon) cJSON_AddStringToObject(body, "E", glon);
  if (version) cJSON_AddStringToObject(body, "version", version);
  cJSON_AddNumberToObject(head, "message_type", message);
  cJSON_AddItemToObject(root, "body", body);
  cJSON_AddItemToObject(root, "head", head);
  return cJSON_PrintUnformatted(root);
}

void mqtt_wirte() {
  float volts = 0, amperes = 0;
  // With the battery failsafe on, the sampler of this same thread has just read the bus with
  // its acknowledges checked: a silent chip is reported as the bus reads, but not judged.
  bool unknown = battery_enabled() && !battery_last(volts, amperes);
  if (!battery_enabled() || unknown) {
    volts = INA226_readBusVoltage(sda_pin, scl_pin);
    amperes = INA226_readCurrent(sda_pin, scl_pin);
  }
  if (!unknown) alarm_control(volts);
  char* text = report_text(volts, amperes);
  if (!text) return;
  my_zlog_debug("%s", text);
  int len = static_cast<int>(strlen(text));
  struct mosquitto* m = mosq.load();
  if (m) {
    for (const char* topic : {TOPIC2, TOPIC3}) {
      int sent = mosquitto_publish(m, nullptr, topic, len, text, 0, false);
      if (sent != MOSQ_ERR_SUCCESS) my_zlog_warn("Report to %s not sent: %s", topic, mosquitto_strerror(sent));
    }
  }
  cJSON_free(text);
}

void mqtt_reset() {
  memset(gvalt, 0, sizeof gvalt);
  gmessage_type = 10086;
  typeTemp = modeTemp = valTemp = pinTemp = 0;
  rc = 0;
}
