// The clean end of a session: the session's callbacks tell this room when the session is up and
// which publications the broker confirmed, and the goodbye waits on them.
#pragma once

// The session came up (on_connect) or went down (on_disconnect).
void session_up_set(bool up);
// The broker confirmed a message id (PUBACK, UNSUBACK).
void session_confirmed(int mid);

// Before a clean end of the session (a stop signal, a reboot, a rename): unsubscribes, publishes
// the "offline" status with the reason, waits up to 2 s for the broker to take it, and
// disconnects, so that the broker does not send the will. false when not connected. Never on
// the MQTT thread: it carries the goodbye out.
bool mqtt_goodbye(const char* reason);
