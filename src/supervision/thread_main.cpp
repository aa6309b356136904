#include "supervision/thread_main.h"

#include <pthread.h>

#include "actuation/device_exit.h"
#include "identity/ip.h"
#include "logging/log.h"
#include "supervision/delay.h"

std::atomic<int32_t> gPwmCount{0};
time_t gStart = 0;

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
  bool called = false;
  {
    std::lock_guard<std::mutex> g(actuation_mutex);
    if (ModelExit exit_fn = model_exit(AppExit_pin_pwm)) {
      exit_fn();
      called = true;
    }
  }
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
  Delay_Ms(15, 0);
  for (;;) {
    ipaddr();
    Delay_Ms(3, 0);
  }
  return nullptr;
}

void* opensh(void*) {
  Delay_Ms(5, 0);
  my_zlog_info("open cam");
  return nullptr;
}

void* Mqtt_onnect(void*) {
  Delay_Ms(5, 0);
  for (;;) {
    Delay_Ms(5, 0);
  }
  return nullptr;
}
