#include "quorvel/sys/route_table.h"

#include "route_netlink.h"

// <net/if.h> before the kernel headers, which otherwise define its flags a second time.
#include <net/if.h>

#include <cstring>

namespace quorvel::sys {
namespace {

std::string text_of(const RouteSpec& route) {
  return route.destination.to_string() + "/" + std::to_string(route.prefix_length);
}

rtmsg route_body(const base::IpAddress& destination, std::uint8_t prefix_length) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(detail::address_family_of(destination.family()));
  body.rtm_dst_len = prefix_length;
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = ROUTE_PROTOCOL;
  body.rtm_scope = RT_SCOPE_UNIVERSE;
  body.rtm_type = RTN_UNICAST;
  return body;
}

void add_route_attributes(detail::NetlinkRequest& request, const RouteSpec& route) {
  detail::add_address(request, RTA_DST, route.destination);
  request.add_value(RTA_OIF, static_cast<std::uint32_t>(route.interface_index));
  request.add_value(RTA_PRIORITY, route.metric);
  if (route.gateway) {
    detail::add_address(request, RTA_GATEWAY, *route.gateway);
  }
  if (route.preferred_source) {
    detail::add_address(request, RTA_PREFSRC, *route.preferred_source);
  }
}

std::optional<SystemRoute> route_of(const nlmsghdr* message) {
  if (message->nlmsg_type != RTM_NEWROUTE) {
    return std::nullopt;
  }
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (info->rtm_type != RTN_UNICAST) {
    return std::nullopt;
  }
  SystemRoute route;
  route.destination = base::IpAddress::unspecified(
      info->rtm_family == AF_INET ? base::IpFamily::V4 : base::IpFamily::V6);
  route.prefix_length = info->rtm_dst_len;
  route.protocol = info->rtm_protocol;
  route.table = info->rtm_table;
  detail::for_each_attribute(message, sizeof(rtmsg), [&](const rtattr* attribute) {
    switch (attribute->rta_type) {
    case RTA_DST:
      if (auto address = detail::address_attribute(attribute, info->rtm_family)) {
        route.destination = *address;
      }
      break;
    case RTA_GATEWAY:
      route.gateway = detail::address_attribute(attribute, info->rtm_family);
      break;
    case RTA_OIF:
      if (RTA_PAYLOAD(attribute) == sizeof(std::uint32_t)) {
        std::uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(attribute), sizeof index);
        route.interface_index = index;
      }
      break;
    case RTA_PRIORITY:
      if (RTA_PAYLOAD(attribute) == sizeof(std::uint32_t)) {
        std::memcpy(&route.metric, RTA_DATA(attribute), sizeof route.metric);
      }
      break;
    case RTA_TABLE:
      if (RTA_PAYLOAD(attribute) == sizeof(std::uint32_t)) {
        std::memcpy(&route.table, RTA_DATA(attribute), sizeof route.table);
      }
      break;
    default:
      break;
    }
  });
  if (route.interface_index != 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(route.interface_index, name) != nullptr) {
      route.interface_name = name;
    }
  }
  return route;
}

base::Result<void> delete_route(detail::RouteNetlink& netlink, const SystemRoute& route) {
  rtmsg body = route_body(route.destination, route.prefix_length);
  body.rtm_protocol = route.protocol;
  body.rtm_table = route.table < 256 ? static_cast<unsigned char>(route.table)
                                     : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  detail::NetlinkRequest request(RTM_DELROUTE, 0, body);
  detail::add_address(request, RTA_DST, route.destination);
  request.add_value(RTA_TABLE, route.table);
  request.add_value(RTA_PRIORITY, route.metric);
  if (route.interface_index != 0) {
    request.add_value(RTA_OIF, static_cast<std::uint32_t>(route.interface_index));
  }
  if (route.gateway) {
    detail::add_address(request, RTA_GATEWAY, *route.gateway);
  }
  auto removed = netlink.change(std::move(request));
  if (!removed && removed.error().is(base::ErrorKind::NotFound)) {
    return base::ok();
  }
  return removed;
}

base::Result<std::vector<SystemRoute>> read_routes_on(detail::RouteNetlink& netlink,
                                                      base::IpFamily family) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(detail::address_family_of(family));
  auto messages = netlink.dump(detail::NetlinkRequest(RTM_GETROUTE, 0, body));
  if (!messages) {
    return std::move(messages).context("reading the route table").error();
  }
  std::vector<SystemRoute> routes;
  for (const std::vector<std::uint8_t>& bytes : *messages) {
    if (auto route = route_of(reinterpret_cast<const nlmsghdr*>(bytes.data()))) {
      routes.push_back(std::move(*route));
    }
  }
  return routes;
}

// Removes each route of both families that `chosen` picks; the number removed.
template <class Chosen> base::Result<std::size_t> remove_routes_where(Chosen chosen) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  std::size_t removed = 0;
  std::optional<base::Error> first_failure;
  for (base::IpFamily family : {base::IpFamily::V4, base::IpFamily::V6}) {
    auto routes = read_routes_on(*netlink, family);
    if (!routes) {
      return std::move(routes.error());
    }
    for (const SystemRoute& route : *routes) {
      if (!chosen(route)) {
        continue;
      }
      if (auto deleted = delete_route(*netlink, route); !deleted) {
        if (!first_failure) {
          first_failure = std::move(deleted.error());
        }
        continue;
      }
      ++removed;
    }
  }
  if (first_failure) {
    return std::move(*first_failure).context("removing routes");
  }
  return removed;
}

} // namespace

base::Result<void> add_route(const RouteSpec& route) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  detail::NetlinkRequest request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE,
                                 route_body(route.destination, route.prefix_length));
  add_route_attributes(request, route);
  return netlink->change(std::move(request)).context("adding the route {}", text_of(route));
}

base::Result<void> remove_route(const RouteSpec& route) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  rtmsg body = route_body(route.destination, route.prefix_length);
  // Any protocol: the route of that place is removed whoever made it.
  body.rtm_protocol = RTPROT_UNSPEC;
  body.rtm_scope = RT_SCOPE_NOWHERE;
  detail::NetlinkRequest request(RTM_DELROUTE, 0, body);
  detail::add_address(request, RTA_DST, route.destination);
  request.add_value(RTA_OIF, static_cast<std::uint32_t>(route.interface_index));
  request.add_value(RTA_PRIORITY, route.metric);
  auto removed = netlink->change(std::move(request));
  if (!removed && removed.error().is(base::ErrorKind::NotFound)) {
    return base::ok();
  }
  return std::move(removed).context("removing the route {}", text_of(route));
}

base::Result<std::vector<SystemRoute>> read_routes(base::IpFamily family) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  return read_routes_on(*netlink, family);
}

base::Result<SystemRoute> look_up_route(const base::IpAddress& destination) {
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(detail::address_family_of(destination.family()));
  body.rtm_dst_len = static_cast<unsigned char>(destination.bit_length());
  detail::NetlinkRequest request(RTM_GETROUTE, 0, body);
  detail::add_address(request, RTA_DST, destination);
  const std::string text = destination.to_string();
  auto answer = netlink->ask(std::move(request));
  if (!answer) {
    return std::move(answer).context("finding the route to {}", text).error();
  }
  for (const std::vector<std::uint8_t>& bytes : *answer) {
    if (auto route = route_of(reinterpret_cast<const nlmsghdr*>(bytes.data()))) {
      return std::move(*route);
    }
  }
  return base::Error::of_kind(base::ErrorKind::NotFound, "no unicast route to {}", text);
}

base::Result<std::size_t> remove_routes_of_our_protocol() {
  return remove_routes_where(
      [](const SystemRoute& route) { return route.protocol == ROUTE_PROTOCOL; });
}

base::Result<std::size_t> remove_routes_to(const base::IpAddress& destination,
                                           std::uint8_t prefix_length) {
  return remove_routes_where([&](const SystemRoute& route) {
    return route.table == MAIN_ROUTE_TABLE && route.prefix_length == prefix_length &&
           route.destination == destination;
  });
}

} // namespace quorvel::sys
