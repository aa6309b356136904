/*
 * Stores the update's progress as one JSON file and keeps a copy of it in memory for the status. A
 * successful read or write replaces that copy through remember, and update_state_last serves it,
 * going to the file only while nothing is known. The copy and its flag are shared between threads
 * under last_lock; the file work itself runs outside that lock.
 */
#include "update/state.h"

#include <cerrno>
#include <mutex>

#include "base/handles.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

std::string text_of(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

int64_t number_of(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsNumber(item) ? static_cast<int64_t>(item->valuedouble) : 0;
}

// Guards last and last_known together, so that no caller sees the flag set with an older state.
std::mutex last_lock;
bool last_known = false;
UpdateState last;

void remember(const UpdateState& s) {
  std::lock_guard<std::mutex> g(last_lock);
  last = s;
  last_known = true;
}

}  // namespace

std::string update_state_path() { return base_path("update/state.json"); }

bool update_state_read(UpdateState& out) {
  // Reset first, so a caller that gets false holds a default state and not its earlier values.
  out = UpdateState{};
  std::string why;
  FileHandle f = open_regular_file(update_state_path().c_str(), why);
  if (!f) {
    if (errno != ENOENT) my_zlog_error("Update state %s cannot be read: %s", update_state_path().c_str(), why.c_str());
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while (text.size() < 65536 && (n = fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
  JsonHandle root{cJSON_Parse(text.c_str())};
  // Also catches text that does not parse, since a null root is not an object.
  if (!cJSON_IsObject(root.get())) {
    my_zlog_error("Update state %s cannot be read: it is not a JSON object", update_state_path().c_str());
    return false;
  }
  out.step = text_of(root.get(), "step");
  out.version = text_of(root.get(), "version");
  out.previous = text_of(root.get(), "previous");
  out.result = text_of(root.get(), "result");
  out.reason = text_of(root.get(), "reason");
  out.trial_deadline_s = number_of(root.get(), "trial_deadline_s");
  out.starts = static_cast<int>(number_of(root.get(), "starts"));
  remember(out);
  return true;
}

int update_state_write(const UpdateState& s) {
  JsonHandle root{cJSON_CreateObject()};
  if (!root) {
    errno = ENOMEM;
    return -1;
  }
  cJSON_AddStringToObject(root.get(), "step", s.step.c_str());
  cJSON_AddStringToObject(root.get(), "version", s.version.c_str());
  cJSON_AddStringToObject(root.get(), "previous", s.previous.c_str());
  cJSON_AddStringToObject(root.get(), "result", s.result.c_str());
  cJSON_AddStringToObject(root.get(), "reason", s.reason.c_str());
  cJSON_AddNumberToObject(root.get(), "trial_deadline_s", static_cast<double>(s.trial_deadline_s));
  cJSON_AddNumberToObject(root.get(), "starts", s.starts);
  JsonText text{cJSON_PrintUnformatted(root.get())};
  if (!text) {
    errno = ENOMEM;
    return -1;
  }
  // The directory must exist before the file is written into it; the first update may find none.
  if (create_directory_if_not_exists(base_path("update").c_str()) != 0) return -1;
  if (write_file_durably(update_state_path(), std::string(text.get()) + "\n") != 0) return -1;
  // Only after the durable write: when it fails, the status goes on showing the state remembered
  // before.
  remember(s);
  return 0;
}

UpdateState update_state_last() {
  {
    // The inner scope releases the lock before the read below, because remember takes the same
    // non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> g(last_lock);
    if (last_known) return last;
  }
  UpdateState s;
  // A failed read remembers the default state, so the call below finds last_known set and a
  // missing file is not opened again for each status.
  if (!update_state_read(s)) remember(s);
  return update_state_last();
}

void update_state_forget() {
  std::lock_guard<std::mutex> g(last_lock);
  last_known = false;
  last = UpdateState{};
}

std::string update_state_status_json(const UpdateState& s) {
  // An empty step means no update to tell of. Otherwise four fields go out; previous, the trial's
  // deadline and its starts stay internal.
  if (s.step.empty()) return "";
  JsonHandle root{cJSON_CreateObject()};
  cJSON_AddStringToObject(root.get(), "version", s.version.c_str());
  cJSON_AddStringToObject(root.get(), "step", s.step.c_str());
  cJSON_AddStringToObject(root.get(), "result", s.result.c_str());
  cJSON_AddStringToObject(root.get(), "reason", s.reason.c_str());
  JsonText text{cJSON_PrintUnformatted(root.get())};
  return text ? text.get() : "";
}
