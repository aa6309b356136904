/*
 * Walks the system's interface list afresh on each call. ipaddr fills the global and logs the
 * outcome, while ip_lookup clears the caller's buffer first, so a list without IPv4 gives true and
 * an empty string.
 */
#include "identity/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "logging/log.h"

char ip_address[16];

namespace {

// The last IPv4 address listed wins, the loopback included; `out` is left alone without one.
bool last_ipv4(char* out, size_t size) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) return false;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have a null ifa_addr, so that is tested before the family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, out, static_cast<socklen_t>(size));
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

int ipaddr() {
  if (!last_ipv4(ip_address, sizeof ip_address)) {
    my_zlog_error("getifaddrs() error");
    return -1;
  }
  my_zlog_debug("ip:%s", ip_address);
  return 0;
}

bool ip_lookup(char* out, size_t size) {
  if (size) out[0] = '\0';
  return last_ipv4(out, size);
}
