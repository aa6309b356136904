// The control requests: each on a sub-topic of the unit's control topic (control_topic,
// "app2dev/<ID>/control"), named by the topic's last level, so that a broker's ACL can grant the
// emergency stop to accounts that may not drive. estop latches the emergency stop (whenever it
// comes, whatever its payload), rearm clears it, release ends one's driver hold; diag, rates and
// log are diag.h's; any other name is answered dropped with code 17.
#pragma once

#include <string>

#include "messaging/ack.h"

// The unit's control topic with <ID> replaced, or "" when there is none.
std::string control_topic();
// The request's name when `topic` is one of the unit's control requests, else "".
std::string control_request_name(const char* topic);

// One request, answered on the arrival's route. Within command_quiet_s of the start, and when
// the broker kept it (retained), only an emergency stop is obeyed.
enum class Early { kNo, kQuiet, kRetained };
Reply control_receive(const std::string& name, const char* payload, int length, const Arrival& arrival, Early early);
