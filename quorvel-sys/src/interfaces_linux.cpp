#include "quorvel/sys/interfaces.h"

#include "quorvel/base/system_error.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvel::sys {

base::Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    return base::error_from_errno(errno).context("listing the network interfaces");
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(first, &freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    InterfaceAddress item;
    if (entry->ifa_addr->sa_family == AF_INET) {
      base::Ipv4Address v4;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(v4.octets.data(), &in->sin_addr, v4.octets.size());
      item.address = v4;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      base::Ipv6Address v6;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(v6.octets.data(), &in6->sin6_addr, v6.octets.size());
      item.address = v6;
    } else {
      continue; // link-layer entries and other families
    }
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.index = if_nametoindex(item.name.c_str());
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(item));
  }
  return out;
}

} // namespace quorvel::sys
