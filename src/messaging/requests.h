// The slow requests of the command topic: the rename and the reboot run on the worker (they say
// goodbye to the broker first, and only a free MQTT thread can carry that out), the camera
// reload on its own thread. Each answers its route itself when it is done.
#pragma once

#include <string>

#include "messaging/ack.h"

// message_type 1: the reboot command, after the reply and the goodbye ("rebooting").
Reply request_reboot(const AckRoute& route);
// A device_id object: the rename with backup, then its reboot (the reply and the goodbye,
// "renamed", come just before it).
Reply request_rename(const AckRoute& route, const std::string& new_id, const std::string& date);
// message_type 2: the camera page reloaded.
Reply request_camera_reload();
