#pragma once
// The views and outboxes of the packet path's tests: one caller of a network with the IPv6
// prefix fd12:3456:789a::/48 and the IPv4 range 198.18.16.0/20, its own addresses ::7 and .7.

#include "../../addresses.h"

#include "quorvel/net/network/callers/caller_outbox.h"
#include "quorvel/net/network/owner/owner_state.h"

#include "quorvel/ip/pipes/net_messages.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace quorvel::net::testing {

inline constexpr const char* OWN_V6 = "fd12:3456:789a::7";
inline constexpr const char* OWN_V4 = "198.18.16.7";

inline CallerView network_view(CallerNumber caller, bool has_ipv4 = true) {
  CallerView view;
  view.caller = caller;
  view.own_ipv6 = v6(OWN_V6);
  view.ipv6_prefix = v6("fd12:3456:789a::");
  if (has_ipv4) {
    view.own_ipv4 = v4(OWN_V4);
  }
  view.routed = {net("10.1.0.0", 16), net("fd99::", 64)};
  view.packet_table = std::make_shared<PacketTable>();
  return view;
}

// The packets in an outbox, in order; replies are left out.
inline std::vector<base::Bytes> queued_packets(OutboxChannel& channel) {
  std::vector<base::Bytes> packets;
  while (std::optional<ip::NetOutboxItem> item = queued_outbox_item(channel)) {
    if (const auto* packet = std::get_if<ip::Packet>(&*item)) {
      packets.push_back(packet->bytes);
    }
  }
  return packets;
}

} // namespace quorvel::net::testing
