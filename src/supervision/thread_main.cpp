#include "supervision/thread_main.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "actuation/actuation.h"
#include "camera/opensh.h"
#include "identity/ip.h"
#include "logging/log.h"
#include "messaging/mqtt.h"
#include "base/delay.h"
#include "settings/settings.h"


namespace {
pthread_t thread[4];
}

int thread_start(void* (*fn0)(void*), void* (*fn1)(void*), void* (*fn2)(void*), void* (*fn3)(void*)) {
  void* (*entries[4])(void*) = {fn0, fn1, fn2, fn3};
  for (int i = 0; i < 4; ++i) {
    if (pthread_create(&thread[i], nullptr, entries[i], nullptr) != 0) {
      my_zlog_error("Failed to create thread %d", i);
      return i + 1;
    }
  }
  return 0;
}

void thread_end() {
  for (pthread_t& t : thread) pthread_join(t, nullptr);
}

bool watchdog_tick() {
  int32_t count = gPwmCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count <= 4) return false;
  bool called = actuation_rest();
  // Only while still idle: a command that reset the counter during the exit keeps its five ticks.
  int32_t seen = gPwmCount.load(std::memory_order_relaxed);
  while (seen >= 5 && !gPwmCount.compare_exchange_weak(seen, 6, std::memory_order_relaxed)) {
  }
  return called;
}

void* AppExit(void*) {
  for (;;) {
    Delay_Ms(0, 100);
    watchdog_tick();
  }
  return nullptr;
}

void* Mqttbeat(void*) {
  my_zlog_info("Mqttbeat start");
  Delay_Ms(g_settings.report_first_s, 0);
  for (;;) {
    ipaddr();
    Delay_Ms(g_settings.report_period_s, 0);
    mqtt_wirte();
  }
  return nullptr;
}

void* opensh(void*) {
  Delay_Ms(5, 0);
  my_zlog_info("open cam");
  opencamsh();
  return nullptr;
}

void* Mqtt_onnect(void*) {
  Delay_Ms(g_settings.mqtt_start_delay_s, 0);
  // The same delays as the library's own reconnection: 2 s, doubling up to 10 s.
  int delay = 2;
  while (mqtt_init() != 0) {
    Delay_Ms(delay, 0);
    delay = std::min(delay * 2, 10);
  }
  struct mosquitto* m = mosq.load();
  mqtt_create(m);
  delay = 2;
  for (;;) {
    mqtt_create(m);
    auto started = std::chrono::steady_clock::now();
    mqtt_cycle(m);
    // The loop gives up at once on a refused connection: wait before the next attempt instead
    // of hammering the broker. A loop that ran a while starts the back-off afresh.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) delay = 2;
    Delay_Ms(delay, 0);
    delay = std::min(delay * 2, 10);
  }
  return nullptr;
}
