// Round trips, command → reply (QoS 1, a response topic): the unit against a bare libmosquitto
// responder in a process of its own, and that responder again with Nagle's algorithm left on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "commands.h"
#include "rig.h"

namespace bench {

// The bench run again as the bare responder (`--responder PORT TOPIC READY nodelay|nagle`): every
// message on TOPIC that names a response topic is answered there at once, {"result":"applied",
// "code":0} at QoS 1 with its correlation data. Creates READY once subscribed; runs until ended.
int run_responder(int port, const std::string& topic, const std::string& ready, bool nodelay);

struct RoundTripRow {
  std::string name, figure, reference;
};
struct RoundTrips {
  std::vector<RoundTripRow> rows;
};

// `count` round trips of each kind, one command at a time on a 4 ms schedule: to the unit (its
// command topic, replies under its reply prefix) through the broker on `port`, to a bare responder
// through the same broker, and to a bare responder through a broker of its own, all three (broker,
// requester, responder) without TCP_NODELAY. `self` is the bench's own program.
RoundTrips measure_round_trips(int port, const std::string& self, const TempDir& dir,
                               const std::vector<DriveCommand>& cycle, int count, const std::string& unit_topic,
                               const std::string& unit_reply_topic);

}  // namespace bench
