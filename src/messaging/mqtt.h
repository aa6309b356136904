// The broker session: the client, its connection and failover, the subscription, and the
// library's callbacks. Each message goes to dispatch (dispatch.h), the goodbye is goodbye.h's.
#pragma once

#include "messaging/link.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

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


// The client's message callback: reads the MQTT 5 properties (response topic, correlation
// data, message expiry) into the message's arrival and hands both to dispatch.
void on_message_v5(struct mosquitto* m, void* user, const struct mosquitto_message* message,
                   const struct mqtt5__property* props);
