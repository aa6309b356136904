// The broker session, the inbound command messages and the telemetry report.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <cstdint>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
struct cJSON;

// The process's one client: created once by the MQTT thread, read by the telemetry thread.
extern std::atomic<struct mosquitto*> mosq;
// Result of the most recent connect attempt (0, or a library error number).
extern int rc;

// Command record of the last drive or pin command: drive: type, mode, value, 0;
// pin: 0, pin, level, 0.
extern uint8_t gvalt[4];
extern int gmessage_type;  // message_type of the last control message; 10086 before any
extern uint8_t typeTemp, modeTemp, valTemp, pinTemp;

// Wall-clock second at which start-up finished preparing the hardware; 0 before.
extern time_t gStart;
// Marks the end of start-up: gStart, and the monotonic time from which the first
// command_quiet_s seconds drop every command (a wall clock that steps cannot stretch them).
void mqtt_mark_start(std::chrono::steady_clock::time_point at);

// The control messages of the safety additions: {"head":{"message_type":N}}.
constexpr int kLatchMessage = 5;    // latch the emergency stop
constexpr int kRearmMessage = 6;    // clear it
constexpr int kReleaseMessage = 8;  // end one's driver hold (head.driver names the driver)

// 0: client created (MQTT 5, threaded); -1: no client.
int mqtt_init();
// One connect step: options, callbacks, credentials, TLS when broker_cafile is set, connect.
void mqtt_create(struct mosquitto* m);
// After the loop returned: with a list of brokers, picks the one to try next. true when the
// connection had worked.
bool mqtt_failover();
// The library's network loop; returns when the library gives up.
void mqtt_cycle(struct mosquitto* m);
void on_connect(struct mosquitto* m, void* user, int result);
void mqtt_clean(struct mosquitto* m);

void on_message(struct mosquitto* m, void* user, const struct mosquitto_message* message);
// The client's message callback: reads the MQTT 5 properties (response topic, correlation
// data, message expiry) for the reply and the command's expiry, then calls on_message.
void on_message_v5(struct mosquitto* m, void* user, const struct mosquitto_message* message,
                   const struct mqtt5__property* props);
// Before a clean end of the session (a stop signal, a reboot, a rename): publishes the
// "offline" status with the reason, waits up to 2 s for the broker to take it, and
// disconnects, so that the broker does not send the will. false when not connected. Never on
// the MQTT thread: it carries the goodbye out.
bool mqtt_goodbye(const char* reason);
// A topic setting with <ID> standing for the unit's ID.
std::string unit_topic(const std::string& pattern);
// Handles one command payload as on_message does after its age and retain checks.
void handle_command(const char* payload, int length);
// 0 rename requested; -1 refused (the request is not an object holding the strings id and date).
int device_mqttchange_name(cJSON* item);
// -1 without a "down" object, else 0.
int download_message(cJSON* root);
// 0 accepted; 1 body missing or not an object; 2 pwm_ctrl or pin_setctrl missing;
// 3 head not an object or message_type not a number.
int device_message(cJSON* root);
// 0 queued for the command thread (command_put); -1 refused (not an object, or mode, type or
// val missing or not a number).
int message_3(cJSON* pwm_ctrl);
// 0 queued for the command thread (command_put); -1 refused (not an object, or pin or val
// missing or not a number).
int message_4(cJSON* pin_setctrl);

// Reads the power monitor, evaluates the alarm, and publishes the report on TOPIC2 then TOPIC3.
void mqtt_wirte();
// The report's text for the present state (the caller frees it), or null.
char* report_text(float volts, float amperes);

// Back to the state at process start (tests).
void mqtt_reset();
