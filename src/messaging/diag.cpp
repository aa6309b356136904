/*
 * Answers the diagnostics request and applies the temporary report period and log level. A
 * diagnostics answer is built off the caller's thread: diag_by_request posts a job to one worker,
 * whose gather collects the parts, fits them to the size limit and publishes the result itself.
 * The rates and log requests act at once and return their reply. Their changes run out by
 * themselves, which depends on diag_tick being called regularly with the monotonic clock.
 */
#include "messaging/diag.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/counters.h"
#include "base/handles.h"
#include "base/worker_thread.h"
#include "logging/levels.h"
#include "logging/log.h"
#include "logging/threshold.h"
#include "messaging/diag_fit.h"
#include "messaging/diag_parts.h"
#include "messaging/diag_request.h"
#include "messaging/link.h"
#include "messaging/link_rtt.h"
#include "messaging/rates.h"
#include "messaging/status.h"
#include "settings/settings.h"

namespace {

// Holds copies of the request and route, because the job is run after the request's handler has
// returned.
struct DiagJob {
  DiagAsk ask;
  AckRoute route;
};

void send_answer(const AckRoute& route, const std::string& text, int code) {
  // Counted before the checks below, so an answer that cannot be sent for want of a client or
  // topic is counted too. A cut answer still counts as applied, under its own code.
  count_reply(static_cast<int>(AckResult::kApplied), code);
  struct mosquitto* m = mosq.load();
  if (!m || route.topic.empty()) return;
  mosquitto_property* props = nullptr;
  if (!route.correlation.empty())
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, route.correlation.data(),
                                  static_cast<uint16_t>(route.correlation.size()));
  // At QoS 1: its PUBACK is one more sample of the broker's round trip.
  int mid = 0;
  int sent = link_rtt_publish(Sent::kReply, mid, [&](int* id) {
    return mosquitto_publish_v5(m, id, route.topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false, props);
  });
  // The publish call copies the properties and leaves the list to the caller, so it is freed
  // whether or not the publish succeeded.
  mosquitto_property_free_all(&props);
  if (sent != MOSQ_ERR_SUCCESS)
    my_zlog_warn("Reply to %s not sent: %s", route.topic.c_str(), mosquitto_strerror(sent));
}

void gather(DiagJob& job) {
  bool cut = false;
  std::string text = diag_answer(job.ask, cut);
  send_answer(job.route, text, cut ? kAckDiagCut : kAckApplied);
}

WorkerThread<DiagJob>& diag_thread() {
  // Never destroyed: the thread may still run when the process ends.
  static auto* w = new WorkerThread<DiagJob>(gather, 1);
  return *w;
}

// The index is also the part's bit in ask.parts and its number for diag_part_name; the three must
// stay in step, or a part appears under another's name. The root object takes ownership of what is
// returned.
cJSON* part(int index, const DiagAsk& ask) {
  switch (index) {
    case 0: return diag_identity();
    case 1: return diag_motion();
    case 2: return diag_counters();
    case 3: return diag_faults();
    case 4: return diag_log(ask.level, ask.lines);
    case 5: return diag_link();
    case 6: return diag_host();
    default: return diag_settings();
  }
}

}  // namespace

std::string diag_answer(const DiagAsk& ask, bool& cut) {
  JsonHandle root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "result", "applied");
  cJSON_AddNumberToObject(root.get(), "code", kAckApplied);
  // Bit i asks for part i: parts 5, binary 101, gives the identity and the counters.
  for (int i = 0; i < kPartCount; ++i)
    if (ask.parts & (1u << i)) cJSON_AddItemToObject(root.get(), diag_part_name(i), part(i, ask));
  // The log's own lines go first, then the oldest faults; whole parts only when that is not enough.
  // Room for the code's second digit once it says the answer was cut.
  std::string text = diag_fit(root.get(), kDiagBound - 1, {{"log", "lines"}, {"faults", "lines"}},
                              {"settings", "host", "link", "counters", "identity", "motion"}, cut);
  if (!cut) return text;
  // Whether the answer was cut is known only after fitting, so the code is replaced and the text
  // printed again. If that print fails, the first text is sent, with its code still kAckApplied.
  cJSON_ReplaceItemInObject(root.get(), "code", cJSON_CreateNumber(kAckDiagCut));
  JsonText again(cJSON_PrintUnformatted(root.get()));
  return again ? std::string(again.get()) : text;
}

Reply diag_by_request(const DiagAsk& ask, const AckRoute& route) {
  DiagJob job;
  job.ask = ask;
  // Checked first: without a topic the answer would have nowhere to go, so no thread is started
  // for it.
  if (route.topic.empty())
    return reply_logged(AckResult::kDropped, kAckBadRequest,
                        "Request dropped: a diagnostics request needs a response topic under ack_topic_prefix");
  WorkerThread<DiagJob>& t = diag_thread();
  if (t.start() != 0) return reply_logged(AckResult::kRefused, kAckDiagBusy, "Diagnostics refused: no thread to gather them");
  if (t.busy()) return reply_note(AckResult::kRefused, kAckDiagBusy, "busy: a diagnostics answer is being gathered");
  job.route = route;
  // The busy check above only saves work; post decides, as the worker's state may have changed in
  // between. Both refusals read the same to the sender.
  if (t.post(std::move(job)) != WorkerThread<DiagJob>::Posted::kQueued)
    return reply_note(AckResult::kRefused, kAckDiagBusy, "busy: a diagnostics answer is being gathered");
  return reply_later();
}

// now wins over reset, and reset over a period. A report at once leaves the period alone, so it
// needs no status refresh.
Reply rates_by_request(const RatesAsk& ask) {
  if (ask.now) {
    rates_report_now();
    my_zlog_info("Report requested now");
    return reply_note(AckResult::kApplied, kAckReportNow, "one report at once");
  }
  if (ask.reset) {
    rates_clear();
    my_zlog_notice("Report period back to report_period_s (%d s) by a request", g_settings.report_period_s);
    status_refresh();
    return reply_note(AckResult::kApplied, kAckRatesReset, "report period back to report_period_s");
  }
  rates_set(ask.period_s, ask.duration_s, monotonic_ms());
  my_zlog_notice("Report period %d s for %d s by a request, then report_period_s (%d s)", ask.period_s, ask.duration_s,
                 g_settings.report_period_s);
  status_refresh();
  return reply_note(AckResult::kApplied, kAckRatesSet,
                    "report every " + std::to_string(ask.period_s) + " s for " + std::to_string(ask.duration_s) + " s");
}

Reply log_by_request(const LogAsk& ask) {
  if (ask.reset) {
    // Here the threshold is cleared first, so the line below is judged by the restored level.
    log_threshold_clear();
    my_zlog_warn("Log level back to zlog.conf's by a request");
    return reply_note(AckResult::kApplied, kAckLogReset, "log level back to zlog.conf's");
  }
  // Said before it takes effect, so that a threshold above warn still shows it.
  my_zlog_warn("Log level %s for %d s by a request, then zlog.conf's (the file is not changed)",
               logging::level_lower(ask.level), ask.duration_s);
  // The deadline is on the monotonic clock, as diag_tick expects. Widening before the
  // multiplication keeps a long duration from overflowing int: 60 s adds 60000 ms.
  log_threshold_set(ask.level, monotonic_ms() + static_cast<int64_t>(ask.duration_s) * 1000);
  return reply_note(AckResult::kApplied, kAckLogSet,
                    std::string("log level ") + logging::level_lower(ask.level) + " for " + std::to_string(ask.duration_s) + " s");
}

// Relies on each check being true once per expiry; otherwise its line would be logged on every
// tick.
void diag_tick(int64_t now_ms) {
  if (rates_expired(now_ms)) {
    my_zlog_notice("Report period back to report_period_s (%d s): the requested time is up", g_settings.report_period_s);
    status_refresh();
  }
  if (log_threshold_expired(now_ms)) my_zlog_warn("Log level back to zlog.conf's: the requested time is up");
}

// Polls every 5 ms with no time limit, so it returns only when the worker has nothing left to do.
void diag_wait_idle() {
  while (diag_thread().busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
