// The unit's own stalls: a stretch in which it did not run (frozen, starved, its machine
// suspended) while commands may have piled up in its socket and at the broker. Stamped commands
// are judged by their `ts` on the unit's clock whatever happened; an unstamped one read after a
// stall cannot be told from a fresh one, so every unstamped command read until what was waiting
// has been drained is dropped. Drained: the broker has acknowledged a QoS 1 publication the unit
// sent once it ran again (the acknowledgement comes behind everything the broker had queued for
// the unit), or the connection was made anew, or (with nothing to publish) the socket holds no
// more bytes.
#pragma once

#include <cstdint>

// The watchdog loop, at every tick: a tick later than `late_ms` after the one before means the
// unit did not run in between.
void stall_tick(int64_t now_ms, int64_t late_ms);
// Each message as it is read (the MQTT thread): notices a stall that the watchdog has not yet
// seen (its heartbeat older than `late_ms`, or the machine suspended), and whether the socket
// still holds bytes. true while the window after a stall is open.
bool stall_window(int64_t now_ms, int64_t late_ms, bool socket_empty);
bool stall_window_open();
// The broker acknowledged publication `mid`; a new connection. Either may close the window.
void stall_acknowledged(int mid);
void stall_connected();

// Sends the publication that closes the window: set by the MQTT session (the status, at QoS 1);
// returns its message ID, or -1 when nothing could be sent.
using StallBarrier = int (*)();
void stall_barrier_set(StallBarrier barrier);

void stall_reset();  // tests
