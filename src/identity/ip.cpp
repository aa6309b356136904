#include "identity/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "logging/log.h"

char ip_address[16];

int ipaddr() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) {
    my_zlog_error("getifaddrs() error");
    return -1;
  }
  // The last IPv4 address listed wins, the loopback included.
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, ip_address, sizeof ip_address);
  }
  my_zlog_debug("ip:%s", ip_address);
  freeifaddrs(list);
  return 0;
}
