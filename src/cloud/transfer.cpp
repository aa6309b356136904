/*
 * Collects a transfer's body in one growing heap buffer: libcurl calls the callback, which passes
 * each piece to memory_append.
 */
#include "cloud/transfer.h"

#include <cstring>

bool memory_append(MemoryStruct& mem, const void* contents, size_t size) {
  // Subtracted because mem.size + size could wrap; with limit 10 and 8 bytes held, 3 more are
  // refused.
  if (size > mem.limit - mem.size) {
    mem.too_large = true;
    return false;
  }
  auto* grown = static_cast<char*>(realloc(mem.memory.get(), mem.size + size + 1));
  if (!grown) {
    mem.out_of_memory = true;
    return false;
  }
  (void)mem.memory.release();
  mem.memory.reset(grown);
  memcpy(grown + mem.size, contents, size);
  mem.size += size;
  grown[mem.size] = '\0';
  return true;
}

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
  size_t realsize = size * nmemb;
  return memory_append(*static_cast<MemoryStruct*>(userp), contents, realsize) ? realsize : 0;
}
