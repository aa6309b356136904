#include "supervision/rest_mode.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "actuation/actuation.h"
#include "actuation/motion.h"
#include "base/handles.h"
#include "board/gpio.h"
#include "identity/device_change.h"
#include "settings/settings.h"
#include "storage/files.h"

namespace {

// The ID without waiting: the ID file's first line, else the newest backup's; "" for none.
std::string current_id() {
  char line[64] = "";
  std::string path = base_path("Deviceld.txt"), why;
  // Never waits: the service manager runs this after any end, and a FIFO would hold it there.
  FileHandle f = open_regular_file(path.c_str(), why);
  if (!f && errno != ENOENT) fprintf(stderr, "rcunit --rest: %s: %s\n", path.c_str(), why.c_str());
  const char* text = f && fgets(line, sizeof line, f.get()) ? line : read_device_back_fail();
  std::string id = text ? text : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

}  // namespace

int rest_only() {
  // The rest must be written whatever else the settings hold: a refused one is said and passed
  // over, and only what the rest needs is read (the base directory; the simulated board's trace).
  std::string error, warning;
  if (!settings_load(error, warning)) {
    fprintf(stderr, "rcunit --rest: %s: ignored, the rest needs none of it\n", error.c_str());
    std::string refused;
    if (!settings_load_only({"sim_trace"}, refused)) {
      fprintf(stderr, "rcunit --rest: %s\n", refused.c_str());
      return kSettingsExitStatus;
    }
    if (!refused.empty()) fprintf(stderr, "rcunit --rest: %s: ignored\n", refused.c_str());
  }
  if (wiringPiSetup() == -1) {
    fprintf(stderr, "rcunit --rest: the GPIO library cannot be set up\n");
    return 3;
  }
  std::string id = current_id();
  const ModelRow* row = id.size() == 14 ? model_row_for(id.substr(2, 4).c_str()) : nullptr;
  if (!row) {
    fprintf(stderr, "rcunit --rest: no model to rest (ID '%s')\n", id.c_str());
    return 0;
  }
  actuation_start(*row);
  // Rest, and nothing after it: this process ends here.
  actuation_halt();
  fprintf(stderr, "rcunit --rest: model %s at rest\n", row->code);
  return 0;
}
