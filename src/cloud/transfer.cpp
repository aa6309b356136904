#include "cloud/transfer.h"

#include <cstring>

#include "base/text.h"

bool memory_append(MemoryStruct& mem, const void* contents, size_t size) {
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

std::string reply_excerpt(const char* text, size_t size) {
  constexpr size_t kMaxBytes = 256;
  std::string out;
  size_t i = 0;
  while (i < size) {
    size_t n = printable_utf8_length(text + i, size - i);
    std::string piece = n ? std::string(text + i, n) : printable_utf8(text + i, 1);
    if (out.size() + piece.size() > kMaxBytes) break;
    out += piece;
    i += n ? n : 1;
  }
  if (i < size) out += "... (" + std::to_string(size - i) + " more bytes cut)";
  return out;
}
