#include "supervision/thread_main.h"

#include <pthread.h>

#include <algorithm>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "actuation/motion.h"
#include "camera/opensh.h"
#include "identity/ip.h"
#include "logging/log.h"
#include "messaging/diag.h"
#include "messaging/mqtt.h"
#include "messaging/rates.h"
#include "messaging/report.h"
#include "messaging/stall.h"
#include "messaging/status.h"
#include "messaging/unit_clock.h"
#include "sensors/battery.h"
#include "sensors/INA226.h"
#include "sensors/estop_input.h"
#include "sensors/heat.h"
#include "sensors/warm.h"
#include "base/clock.h"
#include "base/delay.h"
#include "settings/settings.h"
#include "update/trial.h"


namespace {
pthread_t thread[4];
std::atomic<bool> watchdog_stopping{false};
}  // namespace

int thread_create_sized(pthread_t* t, void* (*entry)(void*), size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  int error = pthread_create(t, &attr, entry, nullptr);
  pthread_attr_destroy(&attr);
  return error;
}

int thread_start(void* (*fn0)(void*), void* (*fn1)(void*), void* (*fn2)(void*), void* (*fn3)(void*)) {
  void* (*entries[4])(void*) = {fn0, fn1, fn2, fn3};
  for (int i = 0; i < 4; ++i) {
    if (thread_create_sized(&thread[i], entries[i], kThreadStackBytes) != 0) {
      my_zlog_error("Failed to create thread %d", i);
      return i + 1;
    }
  }
  return 0;
}

void thread_end() {
  for (pthread_t& t : thread) pthread_join(t, nullptr);
}

bool watchdog_tick() { return motion_tick(); }

void mqtt_wirte() { mqtt_wirte(true, true); }

void mqtt_wirte(bool report, bool alarm) {
  float volts = 0, amperes = 0;
  // With the battery failsafe on, the sampler of this same thread has just read the bus with
  // its acknowledges checked: a silent chip is reported as the bus reads, but not judged.
  bool unknown = battery_enabled() && !battery_last(volts, amperes);
  if (!battery_enabled() || unknown) {
    volts = INA226_readBusVoltage(sda_pin, scl_pin);
    amperes = INA226_readCurrent(sda_pin, scl_pin);
  }
  if (!unknown && alarm) alarm_control(volts);
  if (!report) return;
  heat_tem();
  report_publish(volts, amperes);
}

void* AppExit(void*) {
  auto started = std::chrono::steady_clock::now();
  for (unsigned tick = 0; !watchdog_stopping; ++tick) {
    Delay_Ms(0, 100);
    stall_tick(monotonic_ms(), g_settings.command_ttl_ms);
    watchdog_tick();
    // The service manager's keep-alive comes from this loop: a program whose command watchdog
    // stops is killed and restarted. Without NOTIFY_SOCKET it does nothing.
    if (tick % 5 == 0) sd_notify(0, "WATCHDOG=1");
#ifdef RCUNIT_SIM_BOARD
    // Simulated board only: a hung watchdog, for the tests of the service manager's watchdog.
    if (g_settings.sim_stall_watchdog_s > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::seconds(g_settings.sim_stall_watchdog_s)) {
      my_zlog_warn("sim_stall_watchdog_s: the command watchdog stops here");
      for (;;) Delay_Ms(3600, 0);
    }
#endif
  }
  (void)started;               // read by the simulated board's stall alone
  watchdog_stopping = false;  // the stop is spent: a later loop runs again
  return nullptr;
}

void watchdog_stop() { watchdog_stopping = true; }

void* Mqttbeat(void*) {
  my_zlog_info("Mqttbeat start");
  using Clock = std::chrono::steady_clock;
  // The battery sampler shares this thread with the report: the bus has one owner. Without the
  // failsafe the report alone reads it, as it always did.
  bool sampling = battery_enabled();
  // The voltage alarm keeps report_period_s; the report takes the period in force (rates.h).
  const auto period = std::chrono::seconds(g_settings.report_period_s);
  auto in_force = period;
  // As before: the address looked up, one period, the report; again and again.
  auto next_report = Clock::now() + std::chrono::seconds(g_settings.report_first_s) + period;
  auto next_alarm = next_report;
  bool address_taken = false;
  for (;;) {
    auto now = Clock::now();
    diag_tick(monotonic_ms());
    auto asked = std::chrono::seconds(rates_period_s(monotonic_ms()));
    if (asked != in_force) {
      in_force = asked;
      next_report = std::min(next_report, now + in_force);
    }
    if (rates_take_report_now()) next_report = now;
    if (sampling) battery_sample(monotonic_ms(), g_settings.battery_low_limit);
    // A latch whose file could not be written is tried again each time round (about a second).
    motion_save_latch();
    // A step of the wall clock is logged within the second, not at the next stamped command.
    unit_clock_check();
    trial_check(time(nullptr));
    status_refresh();
    if (!address_taken && now >= next_report - in_force) {
      ipaddr();
      address_taken = true;
    }
    bool report = now >= next_report, alarm = now >= next_alarm;
    if (report || alarm) {
      mqtt_wirte(report, alarm);
      if (alarm) next_alarm += period;
      if (report) {
        next_report += in_force;
        address_taken = false;
      }
      continue;
    }
    std::this_thread::sleep_until(std::min({next_report, next_alarm, now + std::chrono::seconds(1)}));
  }
  return nullptr;
}

void* estop_watch(void*) {
  for (;;) {
    int64_t now_ms = monotonic_ms();
    bool was = actuation_latched() != LatchCause::kNone;
    estop_input_poll(now_ms);
    if (!was && actuation_latched() != LatchCause::kNone) status_refresh();
    Delay_Ms(0, 5);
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
    bool worked = mqtt_failover();
    if (worked || std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) delay = 2;
    Delay_Ms(delay, 0);
    delay = std::min(delay * 2, 10);
  }
  return nullptr;
}
