#pragma once
// Turning the agent's values into text for people: names, paths and messages that come from
// peers or from the disk are escaped before they reach a terminal
// (`base::escape_control_chars`), and relay entries are printed without their access keys.

#include "quorvel/transport/addresses/transport_address.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/utf8_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

using base::replace_invalid_utf8;

// The relay entries without their access keys: each trimmed, cut before its first "#", and
// joined with ", ". Empty for no entries.
std::string join_agent_list_text(const std::vector<std::string>& entries);

// The relay URLs and direct socket addresses of `addresses`, in the set's order; other kinds
// of address are left out.
proto::DeviceAddrs device_addrs_texts(const transport::TransportAddresses& addresses);

// What `id` says of this device in its network's map, on standard error: "name  " and its
// private name (its label, the network's label and the private top-level label, joined by
// dots), "IPv4  " and its private IPv4 address when it has one, "IPv6  " and its private IPv6
// address. Labels escaped.
std::vector<std::string> private_name_lines(const proto::PeerMap& map);

} // namespace quorvel::agent
