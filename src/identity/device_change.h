// The device rename with backup, and the small file utilities it uses.
#pragma once

// 0: no ID file (nothing done) or the new ID written and the reboot started; -1 on failure.
int device_changename_back(const char* date, const char* id);
// 0 written (and reboot started); -1 the file cannot be written.
int write_device_id(const char* path, const char* id);
// Creates every missing level of an absolute directory path with mode 0755. 0, or -1.
int create_directory_if_not_exists(const char* path);
int copy_file(const char* source, const char* destination);
int rename_and_move_file(const char* source, const char* name, const char* directory);
bool file_exists(const char* path);
bool remove_file(const char* path);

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
