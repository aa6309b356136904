// Decoding: one command payload read once into a value. Nothing here logs, judges freshness or
// acts; dispatch does, in the order the checks have always run, so that a problem found here is
// kept in the value and reported at its own step.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/ack.h"
#include "messaging/diag_request.h"
#include "update/manifest.h"

struct cJSON;

// A problem that a step of the handling reports: its reply and whether it logs the reason at
// warn level.
struct Problem {
  bool found = false;
  bool logged = false;
  Reply reply;
};

// The optional fields of head that guard against stale and reordered commands.
struct Guards {
  std::string sender;  // head.driver, or "" for every sender that names none
  bool has_driver = false;
  bool has_ts = false, has_ttl = false, has_seq = false, has_epoch = false;
  int64_t ts = 0, ttl = 0, seq = -1;
  std::string epoch;  // head.epoch: the unit clock's epoch the sender stamps on
};

// The download description (logged, not acted on).
struct Download {
  bool present = false;  // a "down" object
  bool site = false, type = false;
  std::string site_name, site_url, type_suf, type_sername;
};

struct Command {
  enum class Kind {
    kUnreadable,  // empty, too large or not JSON: `problem` says which
    kRename,      // a device_id object
    kMessage,     // anything else: a control message of message_type 1 to 4, or another
  };
  Kind kind = Kind::kUnreadable;
  Problem problem;             // kUnreadable, or the first problem of the kind's own fields
  bool not_json = false;
  std::string parse_error_at;  // not JSON: the text from where the parser stopped
  Guards guards;
  Problem guard_problem;  // head.driver, ts, ttl or seq not acceptable
  int message_type = -1;  // head.message_type, or -1 when head is not an object or it is no number
  std::string rename_id, rename_date;  // kRename
  Download download;
  // device_message's code: 0 a control message; 1 body missing or not an object; 2 pwm_ctrl or
  // pin_setctrl missing; 3 head not an object or message_type not a number.
  int structure = 0;
  // A drive (type 3) or pin (type 4) command record: drive: type, mode, value, 0; pin: 0, pin,
  // level 0 or 1, 0. Valid when the type's items were found (`problem` not found).
  uint8_t record[4] = {0, 0, 0, 0};
};

// The whole payload. `max_bytes`: larger payloads are refused before they are parsed.
Command command_decode(const char* payload, int length, int max_bytes);

// A request on the control topics, named by its topic's last level; its payload is
// {"head":{ts, ttl, seq, driver, epoch}, "body":{...}}.
struct ControlRequest {
  enum class Kind { kEstop, kRearm, kRelease, kTime, kUpdate, kSafeMode, kDiag, kRates, kLog, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string name;
  Problem problem;  // the payload empty, too large, not JSON or not an object
  Guards guards;
  Problem guard_problem;
  bool has_reason = false;
  std::string reason;  // estop: body.reason
  uint32_t latch = 0;  // rearm: body.latch, the latch it clears (0: none named)
  int64_t t0 = 0;      // time: body.t0, the sender's send time
  // update: body.url, body.manifest (read; `manifest_problem` says what is wrong with it, "" when
  // it was read whole) and body.allow_downgrade.
  std::string url;
  Manifest manifest;
  std::string manifest_problem;
  bool allow_downgrade = false;
  // diag, rates, log: the body read (a body not acceptable is `problem`, code 71).
  DiagAsk diag;
  RatesAsk rates;
  LogAsk log;
};
ControlRequest control_decode(const std::string& name, const char* payload, int length, int max_bytes);

// The pieces, each with the name of the operation it decodes, as command_decode calls them.
// 0 with the rename's fields; -1 (problem set) unless the item is an object holding the
// strings id and date.
int device_mqttchange_name(const cJSON* item, Command& out);
// -1 without a "down" object, else 0 with the fields found.
int download_message(const cJSON* root, Command& out);
// The structure code above (0..3), with message_type and, for types 3 and 4, the record.
int device_message(const cJSON* root, Command& out);
// 0 with the drive record; -1 (problem set) when pwm_ctrl is not an object, or mode, type or
// val is missing or not a number.
int message_3(const cJSON* pwm_ctrl, Command& out);
// 0 with the pin record (any level but 0 is 1); -1 (problem set) when pin_setctrl is not an
// object, or pin or val is missing or not a number.
int message_4(const cJSON* pin_setctrl, Command& out);
