// Acknowledgements: a command that carries the MQTT 5 response-topic property (and optionally
// correlation data) gets one reply on that topic once it is handled: its Reply, which the
// handling returns. Only topics under
// ack_topic_prefix are answered, so that no sender can make the unit publish elsewhere.
//
// The reply: {"result":"applied","code":0} or {"result":"dropped","code":10,"reason":"...","seq":7}.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class AckResult { kApplied, kIgnored, kDropped, kRefused, kSuperseded };

// Stable numbers for the reasons; docs/reference.md lists them.
enum AckCode : int {
  kAckApplied = 0,
  kAckIgnored = 1,         // a kind of message the unit does not act on
  kAckNoWrite = 2,         // a drive command the model's ladders map to no write
  kAckNotOutput = 3,       // a pin command for a pin that is not one of the model's outputs
  kAckNotJson = 10,
  kAckBadHead = 11,        // head not an object or message_type not a number
  kAckNoBody = 12,
  kAckNoControls = 13,     // pwm_ctrl or pin_setctrl missing
  kAckBadItem = 14,        // an item of the command missing or of the wrong type
  kAckBadField = 15,       // ts, ttl, seq or driver not acceptable
  kAckTooLarge = 16,
  kAckUnknownRequest = 17, // a control request the unit does not know
  kAckRetained = 20,
  kAckQuiet = 21,          // within the first seconds after the start
  kAckStale = 22,
  kAckOutOfOrder = 23,
  kAckExpired = 24,        // its message expiry passed while it waited
  kAckSuperseded = 25,
  kAckClockAhead = 26,     // stamped on the unit's clock but ahead of it by more than the tolerance
  kAckNotSynchronised = 27,// no epoch, and ahead or stale by more than a minute: clock not synchronised
  kAckHandshake = 28,      // head.epoch is not the unit clock's present one: handshake again
  kAckAfterStall = 29,     // unstamped, read after the unit did not run for a while
  kAckRenameRefused = 30,
  kAckHalted = 31,         // the unit is stopping
  kAckBusy = 32,           // too many reboots or renames wait
  kAckRebootFailed = 33,   // the reboot command failed or could not run: the unit stays online
  kAckLatched = 40,        // the emergency stop is latched
  kAckBeforeRearm = 41,    // received before the last re-arm
  kAckHeld = 42,           // another driver holds the unit, or a driver is required
  kAckRearmRefused = 43,   // a re-arm refused (stop input active, battery critical, ...)
  kAckReleaseRefused = 44, // a release by a driver who does not hold the unit
  kAckLatchNotSaved = 45,  // latched, but its file could not be written: retried every second
  kAckRearmHeld = 46,      // a re-arm by a driver who does not hold the unit while another does
  kAckOtherLatch = 47,     // a re-arm whose body.latch is not the present latch's identity
  kAckUpdateNoKey = 60,    // no update_public_key (or it cannot be read, or is no Ed25519 key)
  kAckUpdateSignature = 61,// the manifest malformed, or its signature does not verify
  kAckUpdateArch = 62,     // a package for another architecture, or not this program's
  kAckUpdateVersion = 63,  // not newer than the running version (without allow_downgrade)
  kAckUpdateBusy = 64,     // not at rest, held by a driver, or an update already under way
  kAckUpdateUrl = 65,      // not an HTTPS URL (plain HTTP only with update_allow_http)
  kAckUpdateDownload = 66, // the download failed
  kAckUpdateDigest = 67,   // the package's SHA-256 is not the manifest's
  kAckUpdateInstall = 68,  // unpacking or installing the version failed
  kAckDiagBusy = 70,       // a diagnostics answer is being gathered already
  kAckBadRequest = 71,     // a diag, rates or log request not acceptable (the reason says which field)
  kAckRatesSet = 72,       // the report's period set for a while
  kAckReportNow = 73,      // one report at once
  kAckRatesReset = 74,     // the report's period back to report_period_s
  kAckLogSet = 75,         // the log's threshold set for a while
  kAckLogReset = 76,       // the log's threshold back to zlog.conf's
  kAckDiagCut = 77,        // the diagnostics answer, cut at its bound ("left_out" says what went)
};

// Where and how to answer one command; empty topic: no reply.
struct AckRoute {
  std::string topic;
  std::string correlation;  // raw bytes
  int64_t seq = -1;         // the command's seq, or -1
};

// What a message's MQTT 5 properties said: where its reply goes, and when it expires.
struct Arrival {
  AckRoute route;
  std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
  // Read after the unit did not run for a while, before what waited was drained (stall.h).
  bool after_stall = false;
  // The unit's clock when the message was read (the time handshake's receive time); 0: unknown.
  int64_t read_at_ms = 0;
};

// The topic a reply may go to: under ack_topic_prefix (with <ID> standing for the unit's ID)
// and without "+" or "#". Otherwise false with the reason.
bool ack_topic_allowed(const std::string& topic, std::string& why);

// A reply's own member beyond result, code, reason and seq (the time handshake's): a number or a
// string.
struct ReplyField {
  std::string name;
  bool is_text = false;
  double number = 0;
  std::string text;
};

// The reply's text.
std::string ack_text(AckResult result, int code, const std::string& reason, int64_t seq,
                     const std::vector<ReplyField>& fields = {});

// Publishes the reply for a route (nothing for an empty topic). Any thread.
void ack_send(const AckRoute& route, AckResult result, int code, const std::string& reason,
              const std::vector<ReplyField>& fields = {});

// What the handling of one message answers; the caller sends it on the message's route.
struct Reply {
  AckResult result = AckResult::kApplied;
  int code = kAckApplied;
  std::string reason;
  // The reply is not sent now: a command handed to the command thread or a job to the worker
  // answers it itself, when it is done.
  bool later = false;
  std::vector<ReplyField> fields;
};
Reply reply_note(AckResult result, int code, const std::string& reason);
// The reply, with the reason logged at warn level ("Command dropped: ..." and the like).
Reply reply_logged(AckResult result, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
Reply reply_later();
void ack_send(const AckRoute& route, const Reply& reply);
