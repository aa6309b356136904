// Fetches one file over HTTP or HTTPS into a directory, unless a file of that name is there.
#pragma once

// Follows at most 10 redirections, over HTTP and HTTPS only. The file is stored only when the
// final status is 2xx, and whole: it is written beside the target and renamed into place.
// Sets up and cleans up libcurl's global state, which is not thread-safe: call it while no other
// thread uses libcurl.
// 1: the name is not a plain file name (empty, ".", "..", or holding "/"), the target path is
// too long, or the directory cannot be made; otherwise 0, also when the file was already there
// (skipped) or the download or the write failed (written to the standard error).
int download_file(const char* url, const char* directory, const char* name);
