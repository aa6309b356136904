// The device rename with backup.
#pragma once

#include <ctime>
#include <functional>
#include <string>

// Renames the unit: the ID file's content is copied to deviceback/Deviceld.txt.<date>, then the
// new ID replaces the ID file, then the reboot command runs. At every instant there is a whole
// ID file holding the old or the new ID, and the backup is on disk before the ID changes.
// Refused (-1, nothing changed): an ID unfit for a topic (an error line says why), a date with a
// "/" (warn "设备文件备份失败"), an ID file that cannot be read. Any other date makes its backup
// (one that is no stamp, rename_date_usable, is never chosen by a rollback); a second backup of
// one date replaces the first; the ID the unit already has may be given again.
// 0: the new ID written and the reboot started, or no ID file (nothing done); -1 on failure.
// `reboot` is the reboot step (the session's: the reboot command, then its answer and goodbye);
// null: the reboot command alone.
using RebootStep = std::function<void()>;
int device_changename_back(const char* date, const char* id, const RebootStep& reboot = nullptr);

// Replaces the file's content with the ID in one step. 0 written (and reboot started); -1 the
// file cannot be written (it is then unchanged).
int write_device_id(const char* path, const char* id, const RebootStep& reboot = nullptr);
constexpr int kDeviceIdLength = 14;
// Whether an ID (line ending already cut) can name the topics: exactly 14 printable ASCII
// characters, none of them a blank, "/", "+" or "#". Otherwise `why` says what is wrong. The ID
// at start and the new ID of a rename are held to it.
bool device_id_usable(const char* id, std::string& why);
// Whether a rename's date is a stamp: exactly 12 digits YYYYMMDDhhmm naming a real minute of a
// year from 1970 on. Otherwise `why` says what is wrong.
bool rename_date_usable(const char* date, std::string& why);

extern char buffer_device_change_fail[40];  // first line of the newest backup

// The newest backup's first line in buffer_device_change_fail, or null.
char* read_device_back_fail();
// Newly allocated full path of the newest backup (the caller frees it), or null.
char* device_changename_back_fail();
// Newly allocated name of the regular file with the latest stamp in the directory, or null.
char* find_latest_file(const char* directory);
// The "%Y%m%d%H%M" stamp after the name's last "." as local time, or 0.
time_t extract_timestamp(const char* name);
