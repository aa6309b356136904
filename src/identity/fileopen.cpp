#include "identity/fileopen.h"

#include <cstdio>
#include <memory>

#include "base/handles.h"
#include "identity/device_change.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "base/delay.h"

char buffer_device[30];
char buffer_version[30];

namespace {
using File = FileHandle;
}  // namespace

char* device_inspect() {
  std::string path = base_path("Deviceld.txt");
  char* backup = read_device_back_fail();
  for (;;) {
    File f(fopen(path.c_str(), "r"));
    if (!f) {
      if (backup) return backup;
      my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
    } else if (fgets(buffer_device, sizeof buffer_device, f.get())) {
      f.reset();
      my_zlog_debug("读取到文件内容: %s", buffer_device);
      return buffer_device;
    } else if (backup) {
      f.reset();
      char* again = read_device_back_fail();
      return again ? again : backup;
    } else {
      my_zlog_debug("文件为空，等待中...");
    }
    f.reset();
    Delay_Ms(1, 0);
  }
}

char* program_version() {
  File f(fopen(base_path("version.conf").c_str(), "r"));
  if (!f) {
    my_zlog_debug("版本文件无");
    return nullptr;
  }
  if (!fgets(buffer_version, sizeof buffer_version, f.get())) {
    my_zlog_debug("文件为空，等待中...");
    return nullptr;
  }
  my_zlog_debug("读取到文件内容: %s", buffer_version);
  return buffer_version;
}
