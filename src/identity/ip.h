#pragma once

extern char ip_address[16];  // last IPv4 address found, dotted; empty before any

// 0 when the interface list was read (the last IPv4 address in it kept in ip_address),
// -1 when it cannot be read (ip_address unchanged).
int ipaddr();
