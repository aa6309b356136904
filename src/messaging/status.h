// Availability: a retained status message per unit on a topic of its own (status_topic), so
// that a fleet's operator sees from the broker alone which units are online and why one went
// away.
//
//   {"status":"online","id":"AB0101CDEFGHIJ","model":"0101","version":"1.0.0","ip":"10.0.0.7",
//    "started":"2026-12-22T10:40:00Z","levels":{"warn_v":11.1,"change_v":10.5},"estop":false}
//
// With the failsafe on, "battery" ("ok", "low", "critical", "unknown") and the failsafe's
// levels; while latched "estop":true with "estop_by" ("message", "input", "battery"); while a
// driver holds the unit, "driver".
//   {"status":"offline","reason":"lost","id":"AB0101CDEFGHIJ"}
//
// "online" on every connection; the broker publishes the will ("lost") when the connection
// dies without a DISCONNECT; "stopped", "rebooting" and "renamed" are published by the unit
// itself before it disconnects cleanly.
#pragma once

#include <string>

struct mosquitto;

// The unit's status topic (status_topic with <ID> replaced), or empty when the feature is off or
// suspended for the broker in use.
std::string status_topic();
std::string status_online_text();
std::string status_offline_text(const char* reason, bool with_time);

// Before each connection attempt: the will, "offline"/"lost", retained.
void status_will_set(struct mosquitto* m);
// On each connection: "online", retained.
void status_publish_online(struct mosquitto* m);
// Publishes "online" again when what it says has changed (the latch, the driver, the battery,
// the address). Any thread but the MQTT thread's callbacks may call it; they may too.
void status_refresh();
// The safe mode as the start judged it: "safe_mode":true with its reason and the last run's end.
void status_safe_mode_set(bool on, const std::string& reason, const std::string& last_exit);
// Publishes the "online" status again even when it has not changed, while online: its
// acknowledgement tells that the broker has sent everything it held before it (stall.h). Its
// message ID, or -1 when nothing was sent.
int status_publish_again();
// The session ended (goodbye or lost): no refresh until the next "online".
void status_gone();
// The broker in use takes no status (it refused the login with the will, or drops the status):
// nothing is sent to the status topic, will included, until resumed (another broker).
void status_suspend(bool suspended);
bool status_suspended();

// Whether the broker granted the subscription to the control requests ("control" in the status,
// while a control topic is set).
void status_control_set(bool granted);

// What start-up knows once and the status repeats: the version line and the start time.
void status_configure(const std::string& version);
