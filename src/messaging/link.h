// What every room of messaging shares about the link to the broker: the process's one client,
// the unit's topics by pattern, and the marks of the start.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

struct mosquitto;

// The process's one client: created once by the MQTT thread, read by the telemetry thread.
extern std::atomic<struct mosquitto*> mosq;
// Result of the most recent connect attempt (0, or a library error number).
extern int rc;

// Wall-clock second at which start-up finished preparing the hardware; 0 before.
extern time_t gStart;
// Marks the end of start-up: gStart, and the monotonic time from which the first
// command_quiet_s seconds drop every command (a wall clock that steps cannot stretch them).
void mqtt_mark_start(std::chrono::steady_clock::time_point at);
// Whether now is within command_quiet_s of that mark.
bool within_quiet_time();

// The broker of the latest connection attempt, "host:port" ("" before the first). Any thread.
void link_broker_set(const std::string& broker);
std::string link_broker();
// The kernel's smoothed round trip of the connection to the broker and its variation, in
// milliseconds: what an idle link is measured by (the keep-alive's ping and its answer keep it
// fresh). false without a connection.
bool link_tcp_rtt(double& rtt_ms, double& variation_ms);

// A topic setting with <ID> standing for the unit's ID.
std::string unit_topic(const std::string& pattern);
