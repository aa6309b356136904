#include "messaging/goodbye.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/control.h"
#include "messaging/link.h"
#include "messaging/status.h"

namespace {

std::mutex session_lock;
std::condition_variable session_changed;
bool session_up = false;
// Message ids the broker confirmed since the goodbye began.
std::set<int> confirmed;

// Waits for the broker to confirm a message id; the library is called without the lock held.
bool confirmed_within(int mid, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> g(session_lock);
  return session_changed.wait_for(g, limit, [mid] { return confirmed.count(mid) > 0 || !session_up; }) &&
         confirmed.count(mid) > 0;
}

}  // namespace

void session_up_set(bool up) {
  std::lock_guard<std::mutex> g(session_lock);
  session_up = up;
  session_changed.notify_all();
}

void session_confirmed(int mid) {
  std::lock_guard<std::mutex> g(session_lock);
  if (confirmed.size() < 4096) confirmed.insert(mid);
  session_changed.notify_all();
}

bool mqtt_goodbye(const char* reason) {
  // One goodbye at a time: a stop signal that comes while a reboot's goodbye is under way waits
  // for it, then finds the session closed.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> only(one_at_a_time);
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
  std::string control = control_topic();
  std::string control_all = control + "/+";
  char* topics[] = {TOPIC, control_all.data()};
  int count = control.empty() ? 1 : 2;
  if (mosquitto_unsubscribe_multiple(m, &mid, count, topics, nullptr) == MOSQ_ERR_SUCCESS &&
      !confirmed_within(mid, std::chrono::seconds(1)))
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
