/*
 * Turns a payload's bytes into a Command or a ControlRequest that owns all its data. parse_payload
 * checks the size, copies and parses; the readers then copy fields out of the cJSON tree, which is
 * freed when decoding returns, so no result may keep a pointer into it. Faults do not stop the
 * caller: they are stored as a Problem, those of head apart from the rest, for the handling step
 * to report. command_decode splits on device_id between a rename and a control message, while
 * control_decode goes by the topic's name.
 */
#include "messaging/decode.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/handles.h"
#include "messaging/freshness.h"
#include "settings/settings.h"

namespace {

void set_problem(Problem& p, bool logged, AckResult result, int code, const std::string& reason) {
  // Later checks may therefore run on without hiding the cause: a sender hears of the first fault
  // met, and the order of the checks decides which that is.
  if (p.found) return;  // the first one counts
  p.found = true;
  p.logged = logged;
  p.reply = reply_note(result, code, reason);
}

// A problem whose reason is also its warn line.
void set_logged(Problem& p, AckResult result, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
void set_logged(Problem& p, AckResult result, int code, const char* format, ...) {
  // Longer reasons are cut at 511 characters; vsnprintf always terminates the text.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  set_problem(p, true, result, code, text);
}

// A number item of a command, or null with the problem naming what is wrong.
const cJSON* number_item(const cJSON* object, const char* parent, const char* key, Command& out) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  // cJSON_IsNumber is false for null, so a missing item and one of the wrong type both end here
  // and only the wording differs.
  if (!cJSON_IsNumber(item)) {
    set_logged(out.problem, AckResult::kDropped, kAckBadItem, "Command dropped: %s.%s is %s", parent, key,
               item ? "not a number" : "missing");
    return nullptr;
  }
  return item;
}

bool is_object(const cJSON* item, const char* name, Command& out) {
  if (cJSON_IsObject(item)) return true;
  set_logged(out.problem, AckResult::kDropped, kAckBadItem, "Command dropped: %s is not an object", name);
  return false;
}

// A whole number of at most `max` read from the number itself (the int view would cut a
// millisecond stamp), or false.
bool whole_number(const cJSON* item, double max, int64_t& out) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  // The range is tested first because casting a double outside int64_t's range is undefined;
  // written as a negated "within", it also rejects NaN. The cast back then finds fractions: 1.5
  // becomes 1, which differs from 1.5. On false, out is left untouched.
  if (!(v >= 0 && v <= max) || v != static_cast<double>(static_cast<int64_t>(v))) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool epoch_text(const cJSON* item) {
  if (!cJSON_IsString(item)) return false;
  size_t n = strlen(item->valuestring);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(item->valuestring[i]))) return false;
  return true;
}

// Reads the optional guard fields and stops at the first bad one. Fields read before it stay set:
// a good driver followed by a bad ttl leaves has_driver true and the problem found, so a user of
// the guards must look at both.
void read_guards(const cJSON* head, Guards& g, Problem& problem) {
  // No head is no fault here: the guards stay at their defaults, with nothing present.
  if (!cJSON_IsObject(head)) return;
  if (const cJSON* driver = cJSON_GetObjectItem(head, "driver")) {
    std::string why = cJSON_IsString(driver) ? driver_name_problem(driver->valuestring) : "is not a string";
    if (!why.empty()) {
      set_logged(problem, AckResult::kDropped, kAckBadField, "Command dropped: head.driver %s", why.c_str());
      return;
    }
    g.sender = driver->valuestring;
    g.has_driver = true;
  }
  // The references tie each row to its flag and value in g, so the loop fills the guards directly.
  // A new numeric field needs only a row with its upper limit.
  struct Field {
    const char* name;
    double max;
    bool& present;
    int64_t& value;
  } fields[] = {{"ts", 9007199254740991.0, g.has_ts, g.ts},  // 2^53 - 1: exact in a double
                {"ttl", 86400000.0, g.has_ttl, g.ttl},
                {"seq", 2147483647.0, g.has_seq, g.seq}};
  for (Field& f : fields) {
    const cJSON* item = cJSON_GetObjectItem(head, f.name);
    // Absent is fine, but a field given as JSON null is an item that is not a number, and so a
    // problem.
    if (!item) continue;
    if (!whole_number(item, f.max, f.value)) {
      set_logged(problem, AckResult::kDropped, kAckBadField, "Command dropped: head.%s is not a whole number from 0 to %.0f",
                 f.name, f.max);
      return;
    }
    f.present = true;
  }
  if (const cJSON* epoch = cJSON_GetObjectItem(head, "epoch")) {
    if (!epoch_text(epoch)) {
      set_logged(problem, AckResult::kDropped, kAckBadField,
                 "Command dropped: head.epoch is not a string of 1 to 64 letters and digits");
      return;
    }
    g.epoch = epoch->valuestring;
    g.has_epoch = true;
  }
  // A lifetime or an epoch says nothing without the time stamp it belongs to: {"ttl":500} alone is
  // a problem. seq may stand alone.
  if (g.has_ttl && !g.has_ts)
    set_logged(problem, AckResult::kDropped, kAckBadField, "Command dropped: head.ttl without head.ts");
  else if (g.has_epoch && !g.has_ts)
    set_logged(problem, AckResult::kDropped, kAckBadField, "Command dropped: head.epoch without head.ts");
}

// An update's fields: a URL that is not a string, or allow_downgrade that is no boolean, is the
// request's problem; the manifest's own problem is judged later, with the signature.
void read_update(const cJSON* body, ControlRequest& out) {
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(body, "url");
  const cJSON* downgrade = cJSON_GetObjectItemCaseSensitive(body, "allow_downgrade");
  // Nothing is copied until both fields are known to be good, so a problem leaves url empty and
  // allow_downgrade false.
  if (!cJSON_IsString(url)) {
    set_logged(out.problem, AckResult::kDropped, kAckBadItem, "Request dropped: body.url is %s",
               url ? "not a string" : "missing");
    return;
  }
  if (downgrade && !cJSON_IsBool(downgrade)) {
    set_logged(out.problem, AckResult::kDropped, kAckBadItem, "Request dropped: body.allow_downgrade is not true or false");
    return;
  }
  out.url = url->valuestring;
  // cJSON_IsTrue is false for a missing item, so a downgrade has to be asked for explicitly.
  out.allow_downgrade = cJSON_IsTrue(downgrade);
  // An empty manifest_problem means the manifest was read whole. The fallback text keeps that rule
  // when the reader fails without giving a reason.
  if (!manifest_read(cJSON_GetObjectItemCaseSensitive(body, "manifest"), out.manifest, out.manifest_problem) &&
      out.manifest_problem.empty())
    out.manifest_problem = "the manifest cannot be read";
}

int message_type_of(const cJSON* head) {
  // Looked up before head is checked, which works because cJSON returns null for a null object;
  // the same holds for the chained lookups in the other readers.
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  return cJSON_IsObject(head) && cJSON_IsNumber(type) ? type->valueint : -1;
}

// The two strings of an object item of `parent`; false unless both are there.
bool string_pair(const cJSON* parent, const char* name, const char* first, const char* second, std::string& a,
                 std::string& b) {
  const cJSON* object = cJSON_GetObjectItem(parent, name);
  const cJSON* x = cJSON_GetObjectItem(object, first);
  const cJSON* y = cJSON_GetObjectItem(object, second);
  // All or nothing: with one string missing, neither output is written.
  if (!cJSON_IsObject(object) || !cJSON_IsString(x) || !cJSON_IsString(y)) return false;
  a = x->valuestring;
  b = y->valuestring;
  return true;
}

// The payload copied and parsed, or null with the problem set (`not_json` when it does not parse,
// with the text from where the parser stopped).
JsonHandle parse_payload(const char* payload, int length, int max_bytes, Problem& problem, bool& not_json,
                         std::string& error_at) {
  if (!payload || length <= 0) {
    // Logged as it always was (not at all); only a reply says so.
    set_problem(problem, false, AckResult::kDropped, kAckNotJson, "the payload is empty");
    return nullptr;
  }
  // Refused before it is copied or parsed: a huge payload costs nothing but its reading.
  if (length > max_bytes) {
    set_logged(problem, AckResult::kDropped, kAckTooLarge, "Command dropped: %d bytes, more than command_max_bytes (%d)",
               length, max_bytes);
    return nullptr;
  }
  // The payload comes with a length and no promise of a final zero byte, which the parser needs;
  // hence the copy with one byte more.
  CText copy(static_cast<char*>(malloc(static_cast<size_t>(length) + 1)));
  if (!copy) {
    set_problem(problem, false, AckResult::kDropped, kAckNotJson, "out of memory");
    return nullptr;
  }
  memcpy(copy.get(), payload, static_cast<size_t>(length));
  copy.get()[length] = '\0';
  // The parser's last argument, 0, means that text after the first complete value is ignored: {}
  // followed by x still parses as {}.
  const char* end = nullptr;
  // As a C string, the way the copy is terminated: a text cut short stops at its end, so the
  // error shows the empty rest.
  JsonHandle root(cJSON_ParseWithOpts(copy.get(), &end, 0));
  if (!root) {
    not_json = true;
    // Copied into a string at once, since end points into the copy, which is freed on return.
    error_at = end ? end : "";
    set_problem(problem, false, AckResult::kDropped, kAckNotJson, "not JSON");
  }
  return root;
}

// The type and guards are read for both kinds, and before device_message, which relies on
// message_type being set. A root that is not an object yields no items: a bare 5 ends as kMessage
// with structure 3.
void decode_tree(const cJSON* root, Command& out) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  out.message_type = message_type_of(head);
  read_guards(head, out.guards, out.guard_problem);
  // The key's presence alone decides. A malformed device_id is still a rename, with its problem
  // set, and body and down are then not read.
  if (const cJSON* rename = cJSON_GetObjectItem(root, "device_id")) {
    out.kind = Command::Kind::kRename;
    device_mqttchange_name(rename, out);
    return;
  }
  out.kind = Command::Kind::kMessage;
  // The result is ignored because a missing "down" is normal; download.present tells the
  // difference.
  download_message(root, out);
  out.structure = device_message(root, out);
}

}  // namespace

Command command_decode(const char* payload, int length, int max_bytes) {
  Command out;
  JsonHandle root = parse_payload(payload, length, max_bytes, out.problem, out.not_json, out.parse_error_at);
  // Without a tree the kind stays kUnreadable, and problem holds the reason.
  if (root) decode_tree(root.get(), out);
  return out;
}

ControlRequest control_decode(const std::string& name, const char* payload, int length, int max_bytes) {
  ControlRequest out;
  out.name = name;
  // Set before the payload is touched, so that an emergency stop is recognised as one even when
  // the parse below fails and returns early.
  out.kind = name == "estop"     ? ControlRequest::Kind::kEstop
             : name == "rearm"   ? ControlRequest::Kind::kRearm
             : name == "release" ? ControlRequest::Kind::kRelease
             : name == "time"    ? ControlRequest::Kind::kTime
             : name == "update"  ? ControlRequest::Kind::kUpdate
             : name == "safe_mode" ? ControlRequest::Kind::kSafeMode
             : name == "diag"    ? ControlRequest::Kind::kDiag
             : name == "rates"   ? ControlRequest::Kind::kRates
             : name == "log"     ? ControlRequest::Kind::kLog
                                 : ControlRequest::Kind::kUnknown;
  bool not_json = false;
  std::string error_at;
  JsonHandle root = parse_payload(payload, length, max_bytes, out.problem, not_json, error_at);
  if (!root) return out;
  if (!cJSON_IsObject(root.get())) {
    set_logged(out.problem, AckResult::kDropped, kAckBadItem, "Request dropped: its payload is not a JSON object");
    return out;
  }
  // Kept in its own problem, so a bad head does not stop the body from being read; an emergency
  // stop still gets its reason.
  read_guards(cJSON_GetObjectItem(root.get(), "head"), out.guards, out.guard_problem);
  const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
  const cJSON* reason = cJSON_GetObjectItem(body, "reason");
  out.has_reason = cJSON_IsString(reason);
  if (out.has_reason) out.reason = reason->valuestring;
  if (const cJSON* latch = cJSON_GetObjectItem(body, "latch")) {
    int64_t id = 0;
    // The upper limit is the largest uint32_t, which makes the cast exact. 0 is refused because
    // latch 0 stands for none named. Other kinds ignore a bad latch; a re-arm without one is left
    // for the re-arm itself to refuse.
    if (whole_number(latch, 4294967295.0, id) && id > 0) {
      out.latch = static_cast<uint32_t>(id);
    } else if (out.kind == ControlRequest::Kind::kRearm) {
      set_logged(out.problem, AckResult::kDropped, kAckBadItem,
                 "Request dropped: body.latch is not a whole number from 1 to 4294967295");
    }
  }
  if (out.kind == ControlRequest::Kind::kUpdate) read_update(body, out);
  std::string why;
  // Each reader puts its objection in why; kinds without such a body count as read.
  bool read = out.kind == ControlRequest::Kind::kDiag    ? diag_ask_read(body, out.diag, why)
              : out.kind == ControlRequest::Kind::kRates ? rates_ask_read(body, out.rates, why)
              : out.kind == ControlRequest::Kind::kLog   ? log_ask_read(body, g_settings.log_boost_max_s, out.log, why)
                                                         : true;
  if (!read) set_logged(out.problem, AckResult::kDropped, kAckBadRequest, "Request dropped: %s", why.c_str());
  // t0 is required, since a missing item fails whole_number too. The limit keeps it exact in the
  // double that carries it back.
  if (out.kind == ControlRequest::Kind::kTime && !whole_number(cJSON_GetObjectItem(body, "t0"), 9007199254740991.0, out.t0))
    set_logged(out.problem, AckResult::kDropped, kAckBadItem,
               "Request dropped: body.t0 is not a whole number of milliseconds (the sender's send time)");
  return out;
}

int device_mqttchange_name(const cJSON* item, Command& out) {
  const cJSON* id = cJSON_GetObjectItem(item, "id");
  const cJSON* date = cJSON_GetObjectItem(item, "date");
  // Both strings are checked before either is copied, so a problem leaves the rename fields empty.
  if (!cJSON_IsObject(item) || !cJSON_IsString(id) || !cJSON_IsString(date)) {
    set_logged(out.problem, AckResult::kDropped, kAckBadItem,
               "Command dropped: device_id must be an object holding the strings id and date");
    return -1;
  }
  out.rename_id = id->valuestring;
  out.rename_date = date->valuestring;
  return 0;
}

int download_message(const cJSON* root, Command& out) {
  const cJSON* down = cJSON_GetObjectItem(root, "down");
  if (!cJSON_IsObject(down)) return -1;
  Download& d = out.download;
  d.present = true;
  // The pairs are independent. {"site":{"name":"a"}} gives present true but site false, with both
  // site strings empty.
  d.site = string_pair(down, "site", "name", "url", d.site_name, d.site_url);
  d.type = string_pair(down, "type", "suf", "sername", d.type_suf, d.type_sername);
  return 0;
}

// The checks run from head inwards and the first failure gives the code: a payload with neither
// head nor body is 3, not 1.
int device_message(const cJSON* root, Command& out) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsObject(head) || !cJSON_IsNumber(type)) return 3;
  const cJSON* body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) return 1;
  const cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
  // Both objects must be there whichever type is sent: a type 3 message without pin_setctrl is 2
  // and its pwm_ctrl is not read.
  if (!pwm_ctrl || !pin_setctrl) return 2;
  if (out.message_type == 3) message_3(pwm_ctrl, out);
  if (out.message_type == 4) message_4(pin_setctrl, out);
  // Also 0 when message_3 or message_4 failed. The structure is then right but the record is not
  // filled, so problem must be checked before the record is used.
  return 0;
}

int message_3(const cJSON* pwm_ctrl, Command& out) {
  if (!is_object(pwm_ctrl, "pwm_ctrl", out)) return -1;
  const cJSON* mode = number_item(pwm_ctrl, "pwm_ctrl", "mode", out);
  // Each item is looked up only once the one before it was good, so a null val stands for a
  // failure of any of the three, and the record is written whole or not at all.
  const cJSON* type = mode ? number_item(pwm_ctrl, "pwm_ctrl", "type", out) : nullptr;
  const cJSON* val = type ? number_item(pwm_ctrl, "pwm_ctrl", "val", out) : nullptr;
  if (!val) return -1;
  // The record's order is not the lookup order: mode 1, type 2 and val 50 give 2, 1, 50, 0.
  out.record[0] = static_cast<uint8_t>(type->valueint);
  out.record[1] = static_cast<uint8_t>(mode->valueint);
  out.record[2] = static_cast<uint8_t>(val->valueint);
  out.record[3] = 0;
  return 0;
}

int message_4(const cJSON* pin_setctrl, Command& out) {
  if (!is_object(pin_setctrl, "pin_setctrl", out)) return -1;
  const cJSON* pin = number_item(pin_setctrl, "pin_setctrl", "pin", out);
  const cJSON* val = pin ? number_item(pin_setctrl, "pin_setctrl", "val", out) : nullptr;
  if (!val) return -1;
  out.record[0] = 0;
  out.record[1] = static_cast<uint8_t>(pin->valueint);
  // The level is reduced to 0 or 1: pin 7 with val 5 gives 0, 7, 1, 0.
  out.record[2] = static_cast<uint8_t>(val->valueint) != 0 ? 1 : 0;
  out.record[3] = 0;
  return 0;
}
