#pragma once
// Turning the agent's values into text for people: names, paths and messages that come from
// peers or from the disk are escaped before they reach a terminal, and relay entries are
// printed without their access keys.

#include "quorvel/transport/transport_address.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

// Whether `c` is one of the characters that `escape_control_chars` escapes: the C0 and C1
// controls and the marks that change the direction or the lines of text on a terminal.
bool is_escaped_character(char32_t c);

// `text` with each escaped character written as "\t", "\n", "\r" or "\u{hex}" (lower-case
// hexadecimal, no leading zeros); everything else, quotes and backslashes included, is copied.
// Bytes that are not UTF-8 are copied as they are.
std::string escape_control_chars(std::string_view text);

// `text` with every byte that begins no valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string text);

// The lines that print `error`, as `base::error_report` lays them out: "Error: " and its outer
// message, then, when it has causes, an empty line, "Caused by:" and each cause from the
// outermost in, after four spaces; every message escaped.
std::vector<std::string> error_report_lines(const base::Error& error);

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
