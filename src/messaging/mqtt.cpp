#include "messaging/mqtt.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "actuation/actuation.h"
#include "base/handles.h"
#include "base/process.h"
#include "camera/opensh.h"
#include "identity/device_change.h"
#include "identity/fileopen.h"
#include "identity/ip.h"
#include "identity/judg.h"
#include "logging/log.h"
#include "messaging/command_queue.h"
#include "sensors/INA226.h"
#include "sensors/heat.h"
#include "sensors/warm.h"
#include "settings/settings.h"

std::atomic<struct mosquitto*> mosq{nullptr};
time_t gStart = 0;
int rc = 0;
uint8_t gvalt[4];
int gmessage_type = 10086;
uint8_t typeTemp, modeTemp, valTemp, pinTemp;

namespace {

int message = 1;
std::atomic<std::chrono::steady_clock::rep> started_at{0};
const char* glat = nullptr;
const char* glon = nullptr;

using Json = JsonHandle;

// A number item of a command, or null after a warn line naming what is wrong.
const cJSON* number_item(const cJSON* object, const char* parent, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) {
    my_zlog_warn("Command dropped: %s.%s is %s", parent, key, item ? "not a number" : "missing");
    return nullptr;
  }
  return item;
}

bool is_object(const cJSON* item, const char* name) {
  if (cJSON_IsObject(item)) return true;
  my_zlog_warn("Command dropped: %s is not an object", name);
  return false;
}

}  // namespace

void mqtt_mark_start(std::chrono::steady_clock::time_point at) {
  gStart = time(nullptr);
  started_at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

int mqtt_init() {
  mosquitto_lib_init();
  struct mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (!m) {
    my_zlog_fatal("Failed to create Mosquitto client");
    return -1;
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // The telemetry thread publishes through this client while this thread runs its loop.
  mosquitto_threaded_set(m, true);
  mosq.store(m);
  return 0;
}

void mqtt_create(struct mosquitto* m) {
  if (!m) return;
  mosquitto_reconnect_delay_set(m, 2, 10, true);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_message_callback_set(m, on_message);
  const Settings& s = g_settings;
  mosquitto_username_pw_set(m, s.broker_user.empty() ? nullptr : s.broker_user.c_str(),
                            s.broker_password.empty() ? nullptr : s.broker_password.c_str());
  if (!s.broker_cafile.empty()) {
    int t = mosquitto_tls_set(m, s.broker_cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (t != MOSQ_ERR_SUCCESS) my_zlog_warn("TLS set-up failed (%s): %s", s.broker_cafile.c_str(), mosquitto_strerror(t));
  }
  rc = mosquitto_connect(m, s.broker_host.c_str(), s.broker_port, 60);
  if (rc != 0) my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

void mqtt_cycle(struct mosquitto* m) {
  if (m) mosquitto_loop_forever(m, -1, 1);
}

void on_connect(struct mosquitto* m, void*, int result) {
  if (result != 0) {
    fprintf(stderr, "Connection failed with code %d\n", result);
    my_zlog_fatal("Connection failed");
    return;
  }
  my_zlog_debug("Connected to broker");
  int sub = mosquitto_subscribe(m, nullptr, TOPIC, 0);
  if (sub != MOSQ_ERR_SUCCESS) {
    // Connected but deaf: drop the connection so that the reconnection subscribes again.
    my_zlog_error("Subscribe to %s failed: %s", TOPIC, mosquitto_strerror(sub));
    mosquitto_disconnect(m);
  }
}

void mqtt_clean(struct mosquitto* m) {
  if (!m) return;
  struct mosquitto* current = m;
  mosq.compare_exchange_strong(current, nullptr);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  my_zlog_notice("清理成功");
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* msg) {
  auto elapsed = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::steady_clock::duration(started_at.load(std::memory_order_relaxed));
  if (elapsed <= std::chrono::seconds(g_settings.command_quiet_s)) {
    my_zlog_warn("正在处理过期消息");
    return;
  }
  if (!msg) return;
  // A retained command is one left on the broker and replayed at every connection.
  if (msg->retain) {
    my_zlog_warn("Ignored a retained command on %s", msg->topic ? msg->topic : "");
    return;
  }
  handle_command(static_cast<const char*>(msg->payload), msg->payloadlen);
}

void handle_command(const char* payload, int length) {
  if (!payload || length <= 0) return;
  // Refused before it is copied or parsed: a huge payload costs nothing but its reading.
  if (length > g_settings.command_max_bytes) {
    my_zlog_warn("Command dropped: %d bytes, more than command_max_bytes (%d)", length, g_settings.command_max_bytes);
    return;
  }
  CText copy(static_cast<char*>(malloc(length + 1)));
  if (!copy) return;
  memcpy(copy.get(), payload, length);
  copy.get()[length] = '\0';

  const char* end = nullptr;
  // As a C string, the way the copy is terminated: a text cut short stops at its end, so the
  // error shows the empty rest.
  Json root(cJSON_ParseWithOpts(copy.get(), &end, 0));
  if (!root) {
    my_zlog_error("Error before: [%s]", end ? end : "");
    return;
  }
  if (cJSON* rename = cJSON_GetObjectItem(root.get(), "device_id")) {
    if (device_mqttchange_name(rename) == 0) my_zlog_debug("接收到设备号更改");
    return;
  }
  if (download_message(root.get()) == 0) my_zlog_debug("接收到dowwnload下载");
  int result = device_message(root.get());
  if (result != 0) my_zlog_debug("没有接收到控制信息，代码编号：%d", result);
}

int device_mqttchange_name(cJSON* item) {
  const cJSON* id = cJSON_GetObjectItem(item, "id");
  const cJSON* date = cJSON_GetObjectItem(item, "date");
  if (!cJSON_IsObject(item) || !cJSON_IsString(id) || !cJSON_IsString(date)) {
    my_zlog_warn("Command dropped: device_id must be an object holding the strings id and date");
    return -1;
  }
  device_changename_back(date->valuestring, id->valuestring);
  my_zlog_debug("设备ID: %s", id->valuestring);
  my_zlog_debug("日期: %s", date->valuestring);
  return 0;
}

int download_message(cJSON* root) {
  const cJSON* down = cJSON_GetObjectItem(root, "down");
  if (!cJSON_IsObject(down)) return -1;
  const cJSON* site = cJSON_GetObjectItem(down, "site");
  if (cJSON_IsObject(site)) {
    const cJSON* name = cJSON_GetObjectItem(site, "name");
    const cJSON* url = cJSON_GetObjectItem(site, "url");
    if (cJSON_IsString(name) && cJSON_IsString(url)) {
      my_zlog_debug("Site Name: %s", name->valuestring);
      my_zlog_debug("Site URL: %s", url->valuestring);
    }
  }
  const cJSON* type = cJSON_GetObjectItem(down, "type");
  if (cJSON_IsObject(type)) {
    const cJSON* suf = cJSON_GetObjectItem(type, "suf");
    const cJSON* sername = cJSON_GetObjectItem(type, "sername");
    if (cJSON_IsString(suf) && cJSON_IsString(sername)) {
      my_zlog_debug("Type Suf: %s", suf->valuestring);
      my_zlog_debug("Type Sername: %s", sername->valuestring);
    }
  }
  return 0;
}

int device_message(cJSON* root) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsObject(head) || !cJSON_IsNumber(type)) return 3;
  const cJSON* body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) return 1;
  cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
  cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
  if (!pwm_ctrl || !pin_setctrl) return 2;

  gmessage_type = type->valueint;
  my_zlog_debug("message_type: %d", gmessage_type);
  switch (gmessage_type) {
    case 1:
      run_shell(g_settings.reboot_command);
      my_zlog_debug("重启成功");
      break;
    case 2:
      refresh_cam();
      my_zlog_debug("刷新成功");
      break;
    // Each logs its own line once the command is applied (command_apply).
    case 3:
      message_3(pwm_ctrl);
      break;
    case 4:
      message_4(pin_setctrl);
      break;
    default:
      break;
  }
  return 0;
}

int message_3(cJSON* pwm_ctrl) {
  if (!is_object(pwm_ctrl, "pwm_ctrl")) return -1;
  const cJSON* mode = number_item(pwm_ctrl, "pwm_ctrl", "mode");
  const cJSON* type = mode ? number_item(pwm_ctrl, "pwm_ctrl", "type") : nullptr;
  const cJSON* val = type ? number_item(pwm_ctrl, "pwm_ctrl", "val") : nullptr;
  if (!val) return -1;
  modeTemp = static_cast<uint8_t>(mode->valueint);
  typeTemp = static_cast<uint8_t>(type->valueint);
  valTemp = static_cast<uint8_t>(val->valueint);
  gvalt[0] = typeTemp;
  gvalt[1] = modeTemp;
  gvalt[2] = valTemp;
  gvalt[3] = 0;
  my_zlog_debug("typeTemp:%d", gvalt[0]);
  my_zlog_debug("modeTemp:%d", gvalt[1]);
  my_zlog_debug("valTemp:%d", gvalt[2]);
  PendingCommand drive;
  drive.kind = PendingCommand::Kind::kDrive;
  memcpy(drive.record, gvalt, sizeof drive.record);
  command_put(drive);
  return 0;
}

int message_4(cJSON* pin_setctrl) {
  if (!is_object(pin_setctrl, "pin_setctrl")) return -1;
  const cJSON* pin = number_item(pin_setctrl, "pin_setctrl", "pin");
  const cJSON* val = pin ? number_item(pin_setctrl, "pin_setctrl", "val") : nullptr;
  if (!val) return -1;
  pinTemp = static_cast<uint8_t>(pin->valueint);
  valTemp = static_cast<uint8_t>(val->valueint);
  if (valTemp != 0) valTemp = 1;
  gvalt[0] = 0;
  gvalt[1] = pinTemp;
  gvalt[2] = valTemp;
  gvalt[3] = 0;
  my_zlog_debug("pinTemp:%d", gvalt[1]);
  my_zlog_debug("valTemp:%d", gvalt[2]);
  PendingCommand pin_command;
  pin_command.kind = PendingCommand::Kind::kPin;
  memcpy(pin_command.record, gvalt, sizeof pin_command.record);
  command_put(pin_command);
  return 0;
}

char* report_text(float volts, float amperes) {
  char voltage[24], current[24];
  snprintf(voltage, sizeof voltage, "%.2f", volts);
  snprintf(current, sizeof current, "%.2f", amperes);
  const char* version = program_version();
  heat_tem();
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
  Json tree(root);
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

void mqtt_wirte() {
  float volts = INA226_readBusVoltage(sda_pin, scl_pin);
  float amperes = INA226_readCurrent(sda_pin, scl_pin);
  alarm_control(volts);
  char* text = report_text(volts, amperes);
  if (!text) return;
  my_zlog_debug("%s", text);
  int len = static_cast<int>(strlen(text));
  struct mosquitto* m = mosq.load();
  if (m) {
    for (const char* topic : {TOPIC2, TOPIC3}) {
      int sent = mosquitto_publish(m, nullptr, topic, len, text, 0, false);
      if (sent != MOSQ_ERR_SUCCESS) my_zlog_warn("Report to %s not sent: %s", topic, mosquitto_strerror(sent));
    }
  }
  cJSON_free(text);
}

void mqtt_reset() {
  memset(gvalt, 0, sizeof gvalt);
  gmessage_type = 10086;
  typeTemp = modeTemp = valTemp = pinTemp = 0;
  rc = 0;
}
