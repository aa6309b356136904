#pragma once

#include <cstddef>

extern char ip_address[16];  // last IPv4 address found, dotted; empty before any

// 0 when the interface list was read (the last IPv4 address in it kept in ip_address),
// -1 when it cannot be read (ip_address unchanged).
int ipaddr();
// The same address written into `out` (at least 16 bytes) and nothing else touched, so that
// any thread may ask; false when the list cannot be read (out then empty).
bool ip_lookup(char* out, size_t size);
