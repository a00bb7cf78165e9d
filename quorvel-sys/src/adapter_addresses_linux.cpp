#include "quorvel/sys/adapter_addresses.h"

#include "route_netlink.h"

#include <linux/if_addr.h>
#include <sys/socket.h>

namespace quorvel::sys {
namespace {

// Lifetimes in seconds; all ones is for ever.
constexpr std::uint32_t FOREVER = 0xffffffff;

} // namespace

base::Result<void> add_adapter_address(unsigned interface_index, const AdapterAddress& address) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  ifaddrmsg body{};
  body.ifa_family = static_cast<std::uint8_t>(detail::address_family_of(address.address.family()));
  body.ifa_prefixlen = address.prefix_length;
  body.ifa_index = interface_index;
  detail::NetlinkRequest request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, body);
  detail::add_address(request, IFA_LOCAL, address.address);
  detail::add_address(request, IFA_ADDRESS, address.address);
  std::uint32_t flags = address.address.is_v6() ? IFA_F_NODAD : 0;
  if (address.use == AddressUse::NeverSource) {
    flags |= IFA_F_NOPREFIXROUTE;
    if (address.address.is_v6()) {
      // Valid for ever, preferred never: the system does not choose it as a source.
      ifa_cacheinfo lifetimes{};
      lifetimes.ifa_valid = FOREVER;
      lifetimes.ifa_prefered = 0;
      request.add_value(IFA_CACHEINFO, lifetimes);
    }
  }
  request.add_value(IFA_FLAGS, flags);
  if (address.use == AddressUse::Source) {
    request.add_value(IFA_RT_PRIORITY, ADAPTER_ROUTE_METRIC);
  }
  return netlink->change(std::move(request))
      .context("adding {}/{} to the interface {}", address.address.to_string(),
               address.prefix_length, interface_index);
}

base::Result<std::vector<AdapterAddress>> read_adapter_addresses(unsigned interface_index) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  ifaddrmsg body{};
  body.ifa_family = AF_UNSPEC;
  auto messages = netlink->dump(detail::NetlinkRequest(RTM_GETADDR, 0, body));
  if (!messages) {
    return std::move(messages).context("reading the interface's addresses").error();
  }
  std::vector<AdapterAddress> v4;
  std::vector<AdapterAddress> v6;
  for (const std::vector<std::uint8_t>& bytes : *messages) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(bytes.data());
    if (message->nlmsg_type != RTM_NEWADDR) {
      continue;
    }
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    if (info->ifa_index != interface_index) {
      continue;
    }
    std::optional<base::IpAddress> local;
    std::optional<base::IpAddress> peer;
    std::uint32_t flags = info->ifa_flags;
    std::optional<std::uint32_t> preferred;
    detail::for_each_attribute(message, sizeof(ifaddrmsg), [&](const rtattr* attribute) {
      switch (attribute->rta_type) {
      case IFA_LOCAL:
        local = detail::address_attribute(attribute, info->ifa_family);
        break;
      case IFA_ADDRESS:
        peer = detail::address_attribute(attribute, info->ifa_family);
        break;
      case IFA_FLAGS:
        if (RTA_PAYLOAD(attribute) == sizeof(std::uint32_t)) {
          std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
        }
        break;
      case IFA_CACHEINFO:
        if (RTA_PAYLOAD(attribute) == sizeof(ifa_cacheinfo)) {
          ifa_cacheinfo lifetimes{};
          std::memcpy(&lifetimes, RTA_DATA(attribute), sizeof lifetimes);
          preferred = lifetimes.ifa_prefered;
        }
        break;
      default:
        break;
      }
    });
    // IPv6 gives its own address as IFA_ADDRESS alone.
    std::optional<base::IpAddress> address = local ? local : peer;
    if (!address) {
      continue;
    }
    const bool never_source =
        (flags & IFA_F_NOPREFIXROUTE) != 0 && (address->is_v4() || (preferred && *preferred == 0));
    AdapterAddress found{*address, info->ifa_prefixlen,
                         never_source ? AddressUse::NeverSource : AddressUse::Source};
    (address->is_v4() ? v4 : v6).push_back(found);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

base::Result<void> remove_adapter_address(unsigned interface_index,
                                          const base::IpAddress& address) {
  base::Result<std::vector<AdapterAddress>> present = read_adapter_addresses(interface_index);
  if (!present) {
    return std::move(present.error());
  }
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  for (const AdapterAddress& held : *present) {
    if (held.address != address) {
      continue;
    }
    ifaddrmsg body{};
    body.ifa_family = static_cast<std::uint8_t>(detail::address_family_of(address.family()));
    body.ifa_prefixlen = held.prefix_length;
    body.ifa_index = interface_index;
    detail::NetlinkRequest request(RTM_DELADDR, 0, body);
    detail::add_address(request, IFA_LOCAL, address);
    detail::add_address(request, IFA_ADDRESS, address);
    auto removed = netlink->change(std::move(request));
    if (!removed && !removed.error().is(base::ErrorKind::NotFound)) {
      return std::move(removed).context("removing {} from the interface {}", address.to_string(),
                                        interface_index);
    }
  }
  return base::ok();
}

} // namespace quorvel::sys
