// The broker's round trip as the unit sees it: the time from handing a QoS 1 publication of its
// own (the status, a diagnostics answer) to the client until the broker's PUBACK for it, kept
// for the last minute. The client library tells nothing of the keep-alive ping's answer: an idle
// link is measured by the kernel's timing of the connection instead (link_tcp_rtt).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

enum class Sent { kUnknown, kStatus, kReply };

// A QoS 1 publication of `kind` left with message id `mid` at `now_ms` (monotonic).
void link_rtt_sent(int mid, int64_t now_ms, Sent kind = Sent::kStatus);
// Publishes through `publish` (the library's result; it sets the message id `mid`) and notes the
// id, both before a PUBACK is taken: one that comes at once waits for the note, so that it is
// never taken for another's (the status's refusal is told apart from a reply's by it).
int link_rtt_publish(Sent kind, int& mid, const std::function<int(int* mid)>& publish);
// Its PUBACK came: one sample. What was sent under that id (kUnknown for an id not noted).
Sent link_rtt_acked(int mid, int64_t now_ms);

struct LinkRtt {
  int samples = 0;
  int64_t p50_ms = 0, worst_ms = 0;
  int waiting = 0;  // publications not yet acknowledged
};
// The samples of the minute before `now_ms`.
LinkRtt link_rtt_minute(int64_t now_ms);

// The value at fraction `p` (0..1) of the sorted samples, the nearest rank; 0 for none.
int64_t percentile(std::vector<int64_t> samples, double p);

void link_rtt_reset();
