// Small file utilities: directories, copies, moves, durable renames. write_all, sync_directory
// and directory_of come with base/durable.h, which these build on.
#pragma once

#include <cstddef>
#include <string>

#include "base/durable.h"
#include "base/handles.h"

bool file_exists(const char* path);
// false (with a warn line) when the file cannot be removed.
bool remove_file(const char* path);
// Creates every missing level of an absolute directory path with mode 0755. 0, or -1.
int create_directory_if_not_exists(const char* path);
// A synced copy; 0, or -1 (with a warn line) when either file cannot be used.
int copy_file(const char* source, const char* destination);
// Moves a file into a directory under a name; across file systems by copy and removal.
// 0, or -1 (with warn lines).
int rename_and_move_file(const char* source, const char* name, const char* directory);

// Writes a whole file so that it is there whole or not at all, and on disk when this returns:
// a temporary file beside it, synced, renamed over it, the directory synced. 0, or -1 with
// errno set (nothing left behind); write_file_atomic with "<path>.tmp" beside it.
int write_file_durably(const std::string& path, const std::string& text);
// Removes a file and syncs its directory. 0 when it is gone (or was never there), or -1.
int remove_file_durably(const std::string& path);

// Opens a file for reading without ever blocking on a FIFO or a device: null when it cannot be
// opened or is not a regular file, with `why` saying which ("Permission denied", "not a regular
// file (a FIFO)"). errno is ENOENT when nothing is at the path.
FileHandle open_regular_file(const char* path, std::string& why);

// Replaces or creates `path` so that at every instant it is absent or holds its former content,
// or holds `content` whole: `content` goes to the temporary file `temp` beside it, is synced, and
// is then renamed over `path` (replace) or linked to it (!replace: an existing `path` is never
// touched and the call fails with EEXIST); then the directory is synced (an error line when it
// cannot be: the change is made but may not survive a power cut). 0, or -1 with errno set and
// the temporary file removed. `step` names its crash points (see test_stop_point).
int write_file_atomic(const std::string& path, const std::string& temp, const std::string& content, bool replace,
                      const char* step);

// Crash tests: when the environment variable RCUNIT_TEST_STOP_AT names this point, the process
// stops itself here (SIGSTOP), so that a test can kill it at exactly this instant.
void test_stop_point(const std::string& name);
