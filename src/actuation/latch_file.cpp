/*
 * Keeps the emergency stop on disk as a one-line JSON file whose existence matters more than its
 * content. Writing falls back to an empty object when the JSON cannot be built, and reading
 * answers true for whatever entry is found, filling in only the fields that pass their checks.
 */
#include "actuation/latch_file.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <ctime>

#include "base/handles.h"
#include "settings/settings.h"
#include "storage/files.h"

std::string latch_file_path() { return base_path("estop.latch"); }

int latch_file_write(const LatchRecord& r) {
  std::string text = "{}\n";
  if (JsonHandle root{cJSON_CreateObject()}) {
    cJSON_AddStringToObject(root.get(), "cause", r.cause.c_str());
    cJSON_AddStringToObject(root.get(), "reason", r.reason.c_str());
    cJSON_AddNumberToObject(root.get(), "latch", r.id);
    if (!r.driver.empty()) cJSON_AddStringToObject(root.get(), "driver", r.driver.c_str());
    if (JsonText printed{cJSON_PrintUnformatted(root.get())}) text = std::string(printed.get()) + "\n";
  }
  return write_file_durably(latch_file_path(), text);
}

uint32_t latch_first_id() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<uint32_t>(time(nullptr));
  // The mask leaves 30 bits and the 1 added keeps the result off 0, which stands for no identity.
  return (v & 0x3fffffffu) + 1;
}

int latch_file_remove() { return remove_file_durably(latch_file_path()); }

namespace {

std::string string_item(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

bool latch_file_read(LatchRecord& record) {
  std::string path = latch_file_path();
  struct stat st {};
  // lstat looks at the entry itself, so even a dangling link counts as a latch.
  if (lstat(path.c_str(), &st) != 0) return false;
  record = LatchRecord{};
  // Only a regular file is opened; opening a FIFO could block the start.
  FileHandle f{S_ISREG(st.st_mode) ? fopen(path.c_str(), "r") : nullptr};
  char line[1024] = "";
  if (!f || !fgets(line, sizeof line, f.get())) return true;
  JsonHandle root{cJSON_Parse(line)};
  if (!root) return true;
  std::string cause = string_item(root.get(), "cause");
  if (cause == "input" || cause == "battery" || cause == "safe mode") record.cause = cause;
  record.reason = string_item(root.get(), "reason");
  record.driver = string_item(root.get(), "driver");
  const cJSON* id = cJSON_GetObjectItem(root.get(), "latch");
  // The range is tested before the cast, which is undefined for a double that does not fit. A
  // fraction fails the last comparison: 7.5 becomes 7, so the id stays 0.
  if (cJSON_IsNumber(id) && id->valuedouble >= 1 && id->valuedouble <= 4294967295.0 &&
      id->valuedouble == static_cast<double>(static_cast<uint32_t>(id->valuedouble)))
    record.id = static_cast<uint32_t>(id->valuedouble);
  return true;
}
