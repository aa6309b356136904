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
// beyond `limit` is refused and marked too large.
struct MemoryStruct {
  CText memory;
  size_t size = 0;
  size_t limit = SIZE_MAX;
  bool too_large = false;
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Grows the buffer by exactly `size` bytes and appends them; false when no memory is left or the
// body would pass its limit (too_large is set then); the buffer keeps what it held.
bool memory_append(MemoryStruct& mem, const void* contents, size_t size);
