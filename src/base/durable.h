// Writing files so that a crash or a power cut leaves them whole or not there at all. Nothing
// here logs: each call says what failed through its result and errno, and its caller says so in
// its own words.
#pragma once

#include <cstddef>
#include <string>

// Writes all of the bytes, resuming after interruptions; false with errno set (EIO for a
// write that wrote nothing).
bool write_all(int fd, const char* data, size_t size);
// Makes a directory's entries durable: a rename is not on disk until its directory is synced.
// false (errno set) when it cannot be opened or synced.
bool sync_directory(const std::string& dir);
// The directory part of a path ("." for none, "/" for the root).
std::string directory_of(const std::string& path);

// Called with the name of each instant of place_file_durably as it is reached, so that a crash
// test can stop the process exactly there.
using CrashPoint = void (*)(const std::string& name);

// Replaces or creates `path` so that at every instant it is absent or holds its former content,
// or holds `content` whole: `content` goes to the temporary file `temp` beside it (mode 0644),
// is synced, and is then renamed over `path` (replace) or linked to it (!replace: an existing
// `path` is never touched and the call fails with EEXIST); then the directory is synced.
//   0   done;
//   1   `path` holds `content`, but its directory could not be synced (errno set): a power cut
//       may undo the change;
//   -1  failed, errno set; `temp` is removed.
// `at`, when not null, is called with "<step>.created", "<step>.written", "<step>.placed" and
// "<step>.synced" in that order as far as the call gets.
int place_file_durably(const std::string& path, const std::string& temp, const std::string& content, bool replace,
                       const char* step, CrashPoint at);
