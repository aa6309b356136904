// What the configuration request and the download share: the growing body buffer, libcurl's
// global state for the span of one transfer.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/handles.h"

// The configuration reply may hold at most this many bytes.
constexpr size_t kConfigReplyMaxBytes = 1024 * 1024;

// The body: its bytes, always followed by a zero byte, and their count. A body that would grow
// beyond `limit` is refused and marked too large; one that finds no memory left is marked so.
struct MemoryStruct {
  CText memory;
  size_t size = 0;
  size_t limit = SIZE_MAX;
  bool too_large = false;
  bool out_of_memory = false;
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Grows the buffer by exactly `size` bytes and appends them; false when no memory is left
// (out_of_memory is set then) or the body would pass its limit (too_large); the buffer keeps
// what it held.
bool memory_append(MemoryStruct& mem, const void* contents, size_t size);

// libcurl's write function for a body into the MemoryStruct given as its write data. A refused
// piece ends the transfer (libcurl then reports a write error); the caller tells why from
// too_large and out_of_memory, in its own words.
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);
