/*
 * Turns agent data into display text: lists joined on one line, addresses sorted by kind, and the
 * device's private names and addresses, with nothing kept between calls.
 */
#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/proto/private_tld.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::agent {
std::string join_agent_list_text(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    std::string_view url = proto::trim_white_space(entry);
    // Everything from the first # on is cut; without one, find gives npos and the whole text
    // stays, so " a#b " and "c" join as "a, c".
    url = url.substr(0, url.find('#'));
    if (!joined.empty()) {
      joined += ", ";
    }
    joined.append(url);
  }
  return joined;
}

proto::DeviceAddrs device_addrs_texts(const transport::TransportAddresses& addresses) {
  proto::DeviceAddrs texts;
  for (const transport::TransportAddress& address : addresses) {
    if (const auto* relay = std::get_if<transport::RelayUrl>(&address)) {
      texts.relays.push_back(relay->text());
    } else if (const auto* direct = std::get_if<base::SocketAddress>(&address)) {
      texts.direct.push_back(direct->to_string());
    }
  }
  return texts;
}

std::vector<std::string> private_name_lines(const proto::PeerMap& map) {
  std::vector<std::string> lines;
  // Both names come from the map, so control characters are escaped before they can reach a
  // terminal.
  lines.push_back(fmt::format("name  {}.{}.{}", base::escape_control_chars(map.me.name),
                              base::escape_control_chars(map.label), proto::PRIVATE_TLD));
  if (map.me.v4) {
    lines.push_back("IPv4  " + base::IpAddress(*map.me.v4).to_string());
  }
  // This line is there for every map, as the address is computed from the ranges and the device
  // id.
  lines.push_back("IPv6  " +
                  base::IpAddress(proto::private_ipv6_address(map.ranges, map.me.id)).to_string());
  return lines;
}

} // namespace quorvel::agent
