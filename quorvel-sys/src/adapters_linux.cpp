#include "quorvel/sys/adapters.h"

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

// <net/if.h> before the kernel headers, which otherwise define its flags a second time.
#include <net/if.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace quorvel::sys {
namespace {

// What the link table adds to an interface that getifaddrs does not say.
struct LinkFacts {
  std::optional<std::string> alias;
  std::optional<std::string> kind;
  unsigned short arp_type = ARPHRD_VOID;
};

std::uint32_t interface_type_of(unsigned short arp_type) {
  switch (arp_type) {
  case ARPHRD_ETHER:
    return IF_TYPE_ETHERNET;
  case ARPHRD_LOOPBACK:
    return IF_TYPE_LOOPBACK;
  case ARPHRD_PPP:
    return IF_TYPE_PPP;
  case ARPHRD_IEEE80211:
  case ARPHRD_IEEE80211_RADIOTAP:
    return IF_TYPE_WIRELESS;
  // Layer-3 devices (tun, WireGuard) have no hardware type; the rest are IP tunnels.
  case ARPHRD_NONE:
  case ARPHRD_TUNNEL:
  case ARPHRD_TUNNEL6:
  case ARPHRD_SIT:
  case ARPHRD_IPGRE:
  case ARPHRD_IP6GRE:
    return IF_TYPE_TUNNEL;
  default:
    return IF_TYPE_OTHER;
  }
}

std::optional<std::string> text_attribute(const rtattr* attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(attribute));
  const std::size_t length = strnlen(data, RTA_PAYLOAD(attribute));
  if (length == 0) {
    return std::nullopt;
  }
  return std::string(data, length);
}

void read_link(const nlmsghdr* message, std::map<int, LinkFacts>& links) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  LinkFacts& facts = links[info->ifi_index];
  facts.arp_type = info->ifi_type;
  int left = static_cast<int>(IFLA_PAYLOAD(message));
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == IFLA_IFALIAS) {
      facts.alias = text_attribute(attribute);
    } else if (attribute->rta_type == IFLA_LINKINFO) {
      int nested_left = static_cast<int>(RTA_PAYLOAD(attribute));
      for (const rtattr* nested = static_cast<const rtattr*>(RTA_DATA(attribute));
           RTA_OK(nested, nested_left); nested = RTA_NEXT(nested, nested_left)) {
        if (nested->rta_type == IFLA_INFO_KIND) {
          facts.kind = text_attribute(nested);
        }
      }
    }
  }
}

// The link table of the calling thread's network namespace, by interface index.
base::Result<std::map<int, LinkFacts>> dump_links() {
  FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) {
    return base::error_from_errno(errno).context("opening a routing socket");
  }
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return base::error_from_errno(errno).context("asking for the link table");
  }
  std::map<int, LinkFacts> links;
  // Aligned for the headers read in place.
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::error_from_errno(errno).context("reading the link table");
    }
    auto left = static_cast<unsigned int>(got);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        return links;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return base::error_from_errno(-error->error).context("reading the link table");
      }
      if (message->nlmsg_type == RTM_NEWLINK) {
        read_link(message, links);
      }
    }
  }
}

AdapterFlags flags_of(unsigned int flags) {
  return AdapterFlags{
      .up = (flags & IFF_UP) != 0,
      .broadcast = (flags & IFF_BROADCAST) != 0,
      .loopback = (flags & IFF_LOOPBACK) != 0,
      .point_to_point = (flags & IFF_POINTOPOINT) != 0,
      .multicast = (flags & IFF_MULTICAST) != 0,
  };
}

sockaddr_storage native_of(const base::SocketAddress& address, socklen_t& length) {
  sockaddr_storage out{};
  if (const base::Ipv4Address* v4 = address.ip.v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, v4->octets.data(), v4->octets.size());
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_scope_id = address.scope_id;
    std::memcpy(&in6->sin6_addr, address.ip.v6()->octets.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  return out;
}

} // namespace

base::Result<std::vector<Adapter>> list_adapters() {
  auto links = dump_links();
  if (!links) {
    return std::move(links.error()).context("listing the network adapters");
  }
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    return base::error_from_errno(errno).context("listing the network adapters");
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(first, &freeifaddrs);
  std::vector<Adapter> out;
  // Entries come per address; an adapter is listed where its first entry stands.
  auto adapter_named = [&out, &links](const char* name, unsigned int flags) -> Adapter& {
    for (Adapter& adapter : out) {
      if (adapter.name == name) {
        return adapter;
      }
    }
    Adapter& adapter = out.emplace_back();
    adapter.name = name;
    adapter.flags = flags_of(flags);
    if (auto facts = links->find(static_cast<int>(if_nametoindex(name))); facts != links->end()) {
      adapter.friendly_name = facts->second.alias;
      adapter.description = facts->second.kind;
      adapter.interface_type = interface_type_of(facts->second.arp_type);
    }
    return adapter;
  };
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    Adapter& adapter = adapter_named(entry->ifa_name, entry->ifa_flags);
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      base::Ipv4Address v4;
      std::memcpy(v4.octets.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                  v4.octets.size());
      adapter.ipv4.push_back(v4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      base::Ipv6Address v6;
      std::memcpy(v6.octets.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
                  v6.octets.size());
      adapter.ipv6.push_back(v6);
    }
  }
  return out;
}

base::Result<base::IpAddress> route_source_address(const base::SocketAddress& destination) {
  const int family = destination.ip.is_v4() ? AF_INET : AF_INET6;
  FileDescriptor socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return base::error_from_errno(errno).context("opening a UDP socket");
  }
  socklen_t length = 0;
  const sockaddr_storage to = native_of(destination, length);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    return base::error_from_errno(errno).context("choosing a route to {}", destination.to_string());
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof(local);
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return base::error_from_errno(errno).context("reading a UDP socket's address");
  }
  if (local.ss_family == AF_INET) {
    base::Ipv4Address v4;
    std::memcpy(v4.octets.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4);
    return base::IpAddress(v4);
  }
  base::Ipv6Address v6;
  std::memcpy(v6.octets.data(), &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, 16);
  return base::IpAddress(v6);
}

} // namespace quorvel::sys
