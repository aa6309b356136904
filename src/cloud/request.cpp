/*
 * Asks a configuration server for this device's settings and stores the answer in global
 * variables. request_date builds a JSON body, posts it, gathers the reply in memory and hands the
 * finished text to analysis_request_json, which stores what it finds. Settings missing from the
 * reply, or of the wrong type, leave their variables as they were, so the initial values act as
 * defaults. The two text variables own heap copies, because the parsed tree they come from is
 * freed on return.
 */
#include "cloud/request.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/handles.h"
#include "cloud/transfer.h"
#include "identity/judg.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "settings/settings.h"

bool enable_buzzer_value = false;
double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
double shot_speed_value = 0.7;
char* force_versionptr = nullptr;
char* errMsgptr = nullptr;
int errCodeValue = 0;
std::string post;

namespace {

// Replaces a stored text with the program's own copy; an old text stays when no copy is made.
void store_text(char*& slot, const char* text) {
  char* copy = strdup(text);
  if (!copy) return;
  free(slot);
  slot = copy;
}

std::string endpoint() {
  std::string base = g_settings.config_url;
  // Just one slash is cut: "host/" and "host" both give "host/api/v1/device/config", while
  // "host//" gives "host//api/v1/device/config".
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/device/config";
}

}  // namespace

void request_values_reset() {
  enable_buzzer_value = false;
  warn_voltage_value = 0.0;
  err_voltage_value = 0.0;
  shot_speed_value = 0.7;
  free(force_versionptr);
  // Nulled after the free, so that the next reset or store_text does not free the same block
  // again.
  force_versionptr = nullptr;
  free(errMsgptr);
  errMsgptr = nullptr;
  errCodeValue = 0;
}

char* wirte_json() {
  JsonHandle root(cJSON_CreateObject());
  if (!root) return nullptr;
  topic_middle_value();
  if (!cJSON_AddStringToObject(root.get(), "device_id", TOPIC3)) return nullptr;
  // The printed text is an allocation of its own, so it outlives root, which is freed on return.
  char* text = cJSON_PrintUnformatted(root.get());
  if (text) my_zlog_debug("%s", text);
  return text;
}

int analysis_request_json(const char* json) {
  JsonHandle root(cJSON_Parse(json));
  if (!root) {
    const char* where = cJSON_GetErrorPtr();
    fprintf(stderr, "Error before: [%s]\n",
            where ? log_excerpt(where, strlen(where), kExcerptLimit, ExcerptStyle::kReply).c_str() : "");
    return 1;
  }
  // The members are checked in this order, so a reply of {} gives 2, not 3; nothing has been
  // stored by then.
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  if (!data) {
    my_zlog_warn("date数据段为空");
    return 2;
  }
  const cJSON* err_code = cJSON_GetObjectItem(root.get(), "errCode");
  if (!err_code) {
    my_zlog_warn("errCode数据段为空");
    return 3;
  }
  const cJSON* err_msg = cJSON_GetObjectItem(root.get(), "errMsg");
  if (!err_msg) my_zlog_warn("errMsg数据段为空");

  const cJSON* enable_buzzer = cJSON_GetObjectItem(data, "enable_buzzer");
  const cJSON* force_version = cJSON_GetObjectItem(data, "force_version");
  const cJSON* warn_voltage = cJSON_GetObjectItem(data, "warn_voltage");
  const cJSON* err_voltage = cJSON_GetObjectItem(data, "err_voltage");
  const cJSON* shot_speed = cJSON_GetObjectItem(data, "shot_speed");

  // Settled before the other values: with errCode 5, the 5 is stored and 6 returned, while errMsg
  // and the settings stay untouched. An errCode that is present but not a number is not stored and
  // does not stop the rest.
  if (cJSON_IsNumber(err_code)) {
    errCodeValue = err_code->valueint;
    if (errCodeValue != 0) return 6;
  }
  // cJSON's type tests are false for a null item, so members that were not found need no check of
  // their own here or below.
  if (cJSON_IsString(err_msg)) store_text(errMsgptr, err_msg->valuestring);
  if (cJSON_IsBool(enable_buzzer)) {
    enable_buzzer_value = cJSON_IsTrue(enable_buzzer);
    my_zlog_debug("enable_buzzer: %s", enable_buzzer_value ? "true" : "false");
  }
  if (cJSON_IsString(force_version)) {
    store_text(force_versionptr, force_version->valuestring);
    my_zlog_debug("force_versionptr: %s",
                  log_excerpt(force_versionptr, strlen(force_versionptr), kExcerptLimit, ExcerptStyle::kReply).c_str());
  }
  if (cJSON_IsNumber(warn_voltage)) {
    warn_voltage_value = warn_voltage->valuedouble;
    my_zlog_debug("warn_voltage_value: %.2f", warn_voltage_value);
  }
  if (cJSON_IsNumber(err_voltage)) {
    err_voltage_value = err_voltage->valuedouble;
    my_zlog_debug("err_voltage_value: %.2f", err_voltage_value);
  }
  if (cJSON_IsNumber(shot_speed)) {
    double v = shot_speed->valuedouble;
    // A value outside 0 to 1, such as 1.5, is dropped, not clamped; the log line then shows the
    // value kept.
    if (v >= 0.0 && v <= 1.0) shot_speed_value = v;
    my_zlog_debug("shot_speed_value: %.2f", shot_speed_value);
  }
  return 0;
}

int request_date() {
  // Declared before the handle, so that they outlive it.
  CurlGlobal global;
  JsonText body;
  CurlList headers;
  MemoryStruct chunk;
  CurlHandle curl(curl_easy_init());
  if (!curl) return 1;
  body.reset(wirte_json());
  headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Without a body libcurl would read one from the standard input.
  if (!body || !headers) return 1;
  // Starts as an empty string, so that a reply without a body still gives the parser a valid text,
  // which it rejects with 1.
  chunk.memory.reset(static_cast<char*>(malloc(1)));
  if (!chunk.memory) return 1;
  chunk.memory.get()[0] = '\0';
  chunk.limit = kConfigReplyMaxBytes;

  post = endpoint();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, post.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the text, so body must live until the transfer
  // ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &chunk);
  // The program is multithreaded: libcurl's time limits must not use signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(g_settings.http_connect_timeout_s));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(g_settings.http_timeout_s));
  // A reply that announces a larger size is refused before it arrives; one that does not is cut
  // off by the write callback when it passes the limit.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kConfigReplyMaxBytes));

  CURLcode res = curl_easy_perform(c);
  if (chunk.out_of_memory) printf("not enough memory (realloc returned NULL)\n");
  // Tested before the general failure: a body cut off by the callback ends as a plain write error,
  // which would hide the size as the cause.
  if (chunk.too_large || res == CURLE_FILESIZE_EXCEEDED) {
    fprintf(stderr, "configuration reply refused: larger than %zu bytes (1 MiB); the defaults are kept\n",
            kConfigReplyMaxBytes);
    return 0;
  }
  if (res != CURLE_OK) {
    fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    return 0;
  }
  my_zlog_debug("%s", log_excerpt(chunk.memory.get(), chunk.size, kExcerptLimit, ExcerptStyle::kReply).c_str());
  analysis_request_json(chunk.memory.get());
  return 0;
}
