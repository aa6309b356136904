// Dispatch: each message on the command topic, decoded once (decode.h), judged (the quiet time
// after the start, the retained rule, freshness and order) and handed to motion (drive, pin) or
// to the requests (rename, reboot, camera); its reply is built from what they answer. Messages on
// the control topics go to control.h.
#pragma once

#include <chrono>
#include <cstdint>

#include "messaging/ack.h"

struct mosquitto;
struct mosquitto_message;

// Command record of the last drive or pin command: drive: type, mode, value, 0;
// pin: 0, pin, level, 0. Values for the log and the tests, never a channel.
extern uint8_t gvalt[4];
extern int gmessage_type;  // message_type of the last control message; 10086 before any
extern uint8_t typeTemp, modeTemp, valTemp, pinTemp;

// One message as the broker delivers it, with what its properties said: within command_quiet_s
// of the start and retained messages are dropped (an emergency stop among them is obeyed), the
// rest handled by handle_command. The reply goes to the arrival's route.
void command_receive(const struct mosquitto_message* message, const Arrival& arrival);
// The same without MQTT 5 properties (the client library's plain message callback).
void on_message(struct mosquitto* m, void* user, const struct mosquitto_message* message);

// Handles one command payload as command_receive does after its age and retain checks, answers
// it on the arrival's route, and returns the reply (later: a handed-over command or job answers
// it itself).
Reply handle_command(const char* payload, int length, const Arrival& arrival = Arrival{});

// Back to the state at process start (tests).
void mqtt_reset();
