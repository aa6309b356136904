// The device rename with backup.
#pragma once

// 0: no ID file (nothing done) or the new ID written and the reboot started; -1 on failure.
int device_changename_back(const char* date, const char* id);
// Called just before a rename runs the reboot command (the session says goodbye); null: none.
using BeforeReboot = void (*)();
void rename_before_reboot(BeforeReboot hook);

// 0 written (and reboot started); -1 the file cannot be written.
int write_device_id(const char* path, const char* id);

#include <ctime>

extern char buffer_device_change_fail[40];  // first line of the newest backup

// The newest backup's first line in buffer_device_change_fail, or null.
char* read_device_back_fail();
// Newly allocated full path of the newest backup (the caller frees it), or null.
char* device_changename_back_fail();
// Newly allocated name of the regular file with the latest stamp in the directory, or null.
char* find_latest_file(const char* directory);
// The "%Y%m%d%H%M" stamp after the name's last "." as local time, or 0.
time_t extract_timestamp(const char* name);
