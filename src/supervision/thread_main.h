// The four worker threads and the command watchdog.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "actuation/motion.h"


// Our threads' stacks. Each touches a few pages of its stack; the default of 8 MiB apiece is
// address space a 32-bit board runs short of. A megabyte leaves room for the deepest command
// the parser takes under the sanitizers; the small watchers need far less.
constexpr size_t kThreadStackBytes = size_t{1} << 20;
constexpr size_t kWatcherStackBytes = size_t{256} << 10;
// pthread_create with this stack size and default attributes otherwise; its result.
int thread_create_sized(pthread_t* t, void* (*entry)(void*), size_t stack_bytes);

// Creates the threads 0..3 in order. 0 when all four run; else the index + 1 of the first that
// could not be created (logged; those created before keep running).
int thread_start(void* (*fn0)(void*), void* (*fn1)(void*), void* (*fn2)(void*), void* (*fn3)(void*));
// Joins the four threads in index order.
void thread_end();

void* AppExit(void* arg);      // command watchdog
// Ends the watchdog's loop after its present tick (tests: the program's own never ends).
void watchdog_stop();
void* Mqttbeat(void* arg);     // telemetry loop
void* opensh(void* arg);       // camera launcher
void* Mqtt_onnect(void* arg);  // MQTT loop
// The emergency-stop input, read every 5 ms (started only when estop_pin is set).
void* estop_watch(void* arg);

// One watchdog tick without its sleep (motion_tick): counts up gPwmCount and, from 5 on, rests
// the unit. Returns true when an exit function was called.
bool watchdog_tick();

// The report: reads the power monitor (or takes the battery sampler's last reading), evaluates
// the alarm, reads the temperature, and publishes the report on TOPIC2 then TOPIC3.
void mqtt_wirte();
// Reads the power monitor, then the voltage alarm and the report, each only when asked.
void mqtt_wirte(bool report, bool alarm);
