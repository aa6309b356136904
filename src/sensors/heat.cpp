#include "sensors/heat.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/handles.h"
#include "logging/log.h"
#include "settings/settings.h"

float temp_str = 0.0f;
char temperature[20] = "";

int heat_tem() {
  FileHandle file(fopen(g_settings.thermal_file.c_str(), "r"));
  if (!file) {
    perror("无法打开温度文件");
    return 1;
  }
  char line[20];
  if (!fgets(line, sizeof line, file.get())) return 0;
  temp_str = static_cast<float>(atof(line)) / 1000.0f;
  snprintf(temperature, sizeof temperature, "%.2f°C", temp_str);
  my_zlog_debug("CPU 温度: %.2f°C", temp_str);
  return 0;
}

void heat_reset() {
  temp_str = 0.0f;
  temperature[0] = '\0';
}
