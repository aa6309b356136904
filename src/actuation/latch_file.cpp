#include "actuation/latch_file.h"

#include <sys/stat.h>

#include "base/handles.h"
#include "settings/settings.h"
#include "storage/files.h"

std::string latch_file_path() { return base_path("estop.latch"); }

int latch_file_write(const char* cause_name, const std::string& why) {
  std::string text = "{}\n";
  if (JsonHandle root{cJSON_CreateObject()}) {
    cJSON_AddStringToObject(root.get(), "cause", cause_name);
    cJSON_AddStringToObject(root.get(), "reason", why.c_str());
    if (JsonText printed{cJSON_PrintUnformatted(root.get())}) text = std::string(printed.get()) + "\n";
  }
  return write_file_durably(latch_file_path(), text);
}

int latch_file_remove() { return remove_file_durably(latch_file_path()); }

bool latch_file_read(std::string& cause_name) {
  std::string path = latch_file_path();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  cause_name = "message";
  if (FileHandle f{S_ISREG(st.st_mode) ? fopen(path.c_str(), "r") : nullptr}) {
    char line[512] = "";
    if (fgets(line, sizeof line, f.get())) {
      if (JsonHandle root{cJSON_Parse(line)}) {
        const cJSON* c = cJSON_GetObjectItem(root.get(), "cause");
        if (cJSON_IsString(c)) cause_name = c->valuestring;
      }
    }
  }
  return true;
}
