// Small file utilities: directories, copies, moves, durable renames.
#pragma once

#include <string>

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
// Makes a directory's entries durable: a rename is not on disk until its directory is synced.
void sync_directory(const std::string& dir);
// The directory part of a path ("." for none, "/" for the root).
std::string directory_of(const std::string& path);

// Writes a whole file so that it is there whole or not at all, and on disk when this returns:
// a temporary file beside it, synced, renamed over it, the directory synced. 0, or -1 with
// errno set (nothing left behind).
int write_file_durably(const std::string& path, const std::string& text);
// Removes a file and syncs its directory. 0 when it is gone (or was never there), or -1.
int remove_file_durably(const std::string& path);
