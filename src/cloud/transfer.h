// What the configuration request and the download share: the growing body buffer, libcurl's
// global state for the span of one transfer.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "base/handles.h"


// The body: its bytes, always followed by a zero byte, and their count.
struct MemoryStruct {
  CText memory;
  size_t size = 0;
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Grows the buffer by exactly `size` bytes and appends them; false when no memory is left (the
// buffer keeps what it held).
bool memory_append(MemoryStruct& mem, const void* contents, size_t size);
