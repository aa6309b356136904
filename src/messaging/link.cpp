/*
 * Holds the state shared about the broker link and answers questions from it. The broker's name is
 * copied in and out under a mutex, while the client pointer and the start mark are atomics read
 * without it.
 */
#include "messaging/link.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>

#include "identity/judg.h"
#include "settings/settings.h"

std::atomic<struct mosquitto*> mosq{nullptr};
int rc = 0;
time_t gStart = 0;

namespace {
std::atomic<std::chrono::steady_clock::rep> started_at{0};
std::mutex broker_lock;
std::string broker_now;
}  // namespace

void link_broker_set(const std::string& broker) {
  std::lock_guard<std::mutex> g(broker_lock);
  broker_now = broker;
}

std::string link_broker() {
  std::lock_guard<std::mutex> g(broker_lock);
  return broker_now;
}

bool link_tcp_rtt(double& rtt_ms, double& variation_ms) {
  struct mosquitto* m = mosq.load();
  int fd = m ? mosquitto_socket(m) : -1;
  if (fd < 0) return false;
  struct tcp_info info {};
  socklen_t size = sizeof info;
  // A zero round trip counts as no measurement yet.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_rtt == 0) return false;
  // The kernel reports microseconds: 1500 becomes 1.5 ms.
  rtt_ms = info.tcpi_rtt / 1000.0;
  variation_ms = info.tcpi_rttvar / 1000.0;
  return true;
}

void mqtt_mark_start(std::chrono::steady_clock::time_point at) {
  gStart = time(nullptr);
  started_at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

bool within_quiet_time() {
  auto elapsed = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::steady_clock::duration(started_at.load(std::memory_order_relaxed));
  return elapsed <= std::chrono::seconds(g_settings.command_quiet_s);
}

std::string unit_topic(const std::string& pattern) {
  std::string id = TOPIC3 ? TOPIC3 : "";
  std::string out = pattern;
  // The search resumes behind the inserted ID, so an ID that itself contains the marker cannot
  // loop forever. With ID 7, "a/<ID>/b" becomes "a/7/b".
  for (size_t at = out.find("<ID>"); at != std::string::npos; at = out.find("<ID>", at + id.size())) out.replace(at, 4, id);
  return out;
}
