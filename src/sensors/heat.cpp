/*
 * Reads the first line of the thermal file and publishes it as a number and as text, both replaced
 * together or not at all.
 */
#include "sensors/heat.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/handles.h"
#include "base/text.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "storage/files.h"

float temp_str = 0.0f;
char temperature[20] = "";

int heat_tem() {
  std::string why;
  FileHandle file = open_regular_file(g_settings.thermal_file.c_str(), why);
  if (!file) {
    fprintf(stderr, "无法打开温度文件: %s\n", why.c_str());
    return 1;
  }
  char line[20];
  if (!fgets(line, sizeof line, file.get())) return 0;
  // The leading number counts; a line that does not start with one is a failed reading.
  char* end = nullptr;
  // "45123" becomes 45.123 and the text "45.12°C"; strtod stops at the newline, which is no error.
  double value = strtod(line, &end);
  float degrees = static_cast<float>(value) / 1000.0f;
  char text[sizeof temperature];
  // The text is built in a local buffer, so that a value too long for it is refused before the
  // published reading is touched.
  if (end == line || !std::isfinite(degrees) ||
      snprintf(text, sizeof text, "%.2f°C", degrees) >= static_cast<int>(sizeof text)) {
    fprintf(stderr, "无法读取温度: %s holds no temperature: '%s'\n", g_settings.thermal_file.c_str(),
            printable_ascii(line, strlen(line)).c_str());
    return 1;
  }
  temp_str = degrees;
  memcpy(temperature, text, sizeof temperature);
  my_zlog_debug("CPU 温度: %.2f°C", temp_str);
  return 0;
}

void heat_reset() {
  temp_str = 0.0f;
  temperature[0] = '\0';
}
