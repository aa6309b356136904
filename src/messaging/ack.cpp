/*
 * Turns the outcome of a command into a small JSON text and publishes it through the shared MQTT
 * client at QoS 0, not retained. Handlers return a Reply made by one of the reply_ functions; the
 * caller passes it with the message's route to ack_send, which counts it, builds the text and
 * publishes it with the sender's correlation data.
 */
#include "messaging/ack.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/counters.h"
#include "base/handles.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/link.h"
#include "settings/settings.h"

namespace {

const char* result_name(AckResult r) {
  switch (r) {
    case AckResult::kApplied: return "applied";
    case AckResult::kIgnored: return "ignored";
    case AckResult::kDropped: return "dropped";
    case AckResult::kRefused: return "refused";
    case AckResult::kSuperseded: return "superseded";
  }
  return "dropped";
}

}  // namespace

bool ack_topic_allowed(const std::string& topic, std::string& why) {
  std::string prefix = unit_topic(g_settings.ack_topic_prefix);
  // This test has to come first: prefix.back() below is undefined on an empty string.
  if (prefix.empty()) {
    why = "replies are off (ack_topic_prefix is empty)";
    return false;
  }
  if (topic.find_first_of("+#") != std::string::npos) {
    why = "a response topic holds a wildcard";
    return false;
  }
  if (topic.size() <= prefix.size() - (prefix.back() == '/' ? 1 : 0) || topic.compare(0, prefix.size(), prefix) != 0) {
    why = "the response topic is not under " + prefix;
    return false;
  }
  return true;
}

std::string ack_text(AckResult result, int code, const std::string& reason, int64_t seq,
                     const std::vector<ReplyField>& fields) {
  JsonHandle root(cJSON_CreateObject());
  if (!root) return "";
  cJSON_AddStringToObject(root.get(), "result", result_name(result));
  cJSON_AddNumberToObject(root.get(), "code", code);
  // A plain success carries no reason, but an applied result with another code, such as
  // kAckRatesSet, keeps its own.
  if ((result != AckResult::kApplied || code != kAckApplied) && !reason.empty())
    cJSON_AddStringToObject(root.get(), "reason", reason.c_str());
  // A seq of 0 is a real one and is sent; only negative values, such as the default -1, are left
  // out.
  if (seq >= 0) cJSON_AddNumberToObject(root.get(), "seq", static_cast<double>(seq));
  for (const ReplyField& f : fields) {
    if (f.is_text)
      cJSON_AddStringToObject(root.get(), f.name.c_str(), f.text.c_str());
    else
      cJSON_AddNumberToObject(root.get(), f.name.c_str(), f.number);
  }
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : "";
}

void ack_send(const AckRoute& route, AckResult result, int code, const std::string& reason,
              const std::vector<ReplyField>& fields) {
  // Counted before the early returns, so that commands that asked for no reply, or came while
  // there was no client, are in the figures too.
  count_reply(static_cast<int>(result), code);
  if (route.topic.empty()) return;
  struct mosquitto* m = mosq.load();
  if (!m) return;
  std::string text = ack_text(result, code, reason, route.seq, fields);
  mosquitto_property* props = nullptr;
  if (!route.correlation.empty())
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, route.correlation.data(),
                                  static_cast<uint16_t>(route.correlation.size()));
  int sent = mosquitto_publish_v5(m, nullptr, route.topic.c_str(), static_cast<int>(text.size()), text.data(), 0,
                                  false, props);
  // Publishing does not take over the property list, so it is freed here whether the call
  // succeeded or not.
  mosquitto_property_free_all(&props);
  if (sent != MOSQ_ERR_SUCCESS) my_zlog_warn("Reply to %s not sent: %s", route.topic.c_str(), mosquitto_strerror(sent));
}

void ack_send(const AckRoute& route, const Reply& reply) {
  ack_send(route, reply.result, reply.code, reply.reason, reply.fields);
}

Reply reply_note(AckResult result, int code, const std::string& reason) {
  Reply r;
  r.result = result;
  r.code = code;
  r.reason = reason;
  return r;
}

Reply reply_logged(AckResult result, int code, const char* format, ...) {
  // Longer text is cut to 511 characters, and the log line and the reply carry the same cut text.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes in as an argument, not as the format, because it may itself contain a
  // percent sign.
  my_zlog_warn("%s", text);
  return reply_note(result, code, text);
}

Reply reply_later() {
  Reply r;
  // The result and code keep their "applied" defaults and ack_send does not look at `later`, so
  // the caller must test the flag before it sends.
  r.later = true;
  return r;
}
