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
namespace {

// The leading one bits of a netmask.
std::uint8_t prefix_of(const sockaddr* netmask) {
  if (netmask == nullptr) {
    return 0;
  }
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (netmask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    size = 4;
  } else if (netmask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    size = 16;
  }
  std::uint8_t length = 0;
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((bytes[i] & (1U << bit)) == 0) {
        return length;
      }
      ++length;
    }
  }
  return length;
}

} // namespace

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
    item.prefix_length = prefix_of(entry->ifa_netmask);
    out.push_back(std::move(item));
  }
  return out;
}

} // namespace quorvel::sys
