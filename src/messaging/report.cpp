/*
 * Builds the telemetry report as JSON and publishes the same text to two topics through the shared
 * client. report_publish frees what report_text returns; a null text ends it before anything is
 * logged or sent.
 */
#include "messaging/report.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstring>

#include "base/counters.h"
#include "base/handles.h"
#include "identity/fileopen.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/link.h"
#include "sensors/heat.h"

namespace {

int message = 1;
const char* glat = nullptr;
const char* glon = nullptr;

}  // namespace

// The readings become strings with two decimals, 12.5 as "12.50"; a missing version or coordinate
// leaves its key out.
char* report_text(float volts, float amperes) {
  char voltage[24], current[24];
  snprintf(voltage, sizeof voltage, "%.2f", volts);
  snprintf(current, sizeof current, "%.2f", amperes);
  const char* version = program_version();
  message = 1;
  cJSON* root = cJSON_CreateObject();
  cJSON* body = cJSON_CreateObject();
  cJSON* head = cJSON_CreateObject();
  if (!root || !body || !head) {
    cJSON_Delete(root);
    cJSON_Delete(body);
    cJSON_Delete(head);
    return nullptr;
  }
  // Frees the whole tree at return, body and head included, once they are attached below.
  JsonHandle tree(root);
  cJSON_AddStringToObject(body, "ip", ip_address);
  cJSON_AddStringToObject(body, "ID", TOPIC);
  cJSON_AddStringToObject(body, "V:", voltage);
  cJSON_AddStringToObject(body, "I:", current);
  cJSON_AddStringToObject(body, "Tem:", temperature);
  if (glat && *glat) cJSON_AddStringToObject(body, "N", glat);
  if (glon && *glon) cJSON_AddStringToObject(body, "E", glon);
  if (version) cJSON_AddStringToObject(body, "version", version);
  cJSON_AddNumberToObject(head, "message_type", message);
  cJSON_AddItemToObject(root, "body", body);
  cJSON_AddItemToObject(root, "head", head);
  return cJSON_PrintUnformatted(root);
}

void report_publish(float volts, float amperes) {
  char* text = report_text(volts, amperes);
  if (!text) return;
  my_zlog_debug("%s", text);
  int len = static_cast<int>(strlen(text));
  struct mosquitto* m = mosq.load();
  // With no client the text is only logged, and neither counter moves.
  if (m) {
    for (const char* topic : {TOPIC2, TOPIC3}) {
      // QoS 0 and not retained: success means the library took the message, not that it arrived. A
      // failure on the first topic does not skip the second.
      int sent = mosquitto_publish(m, nullptr, topic, len, text, 0, false);
      count_event(sent == MOSQ_ERR_SUCCESS ? Count::kReportsSent : Count::kReportsFailed);
      if (sent != MOSQ_ERR_SUCCESS) my_zlog_warn("Report to %s not sent: %s", topic, mosquitto_strerror(sent));
    }
  }
  cJSON_free(text);
}
