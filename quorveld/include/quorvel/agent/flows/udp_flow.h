#pragma once

#include "quorvel/agent/flows/forwarded_flow.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::agent {

// How long a UDP flow lives without a datagram either way.
inline constexpr std::chrono::seconds UDP_FLOW_IDLE{180};
// The largest packet a reply becomes; a longer one is dropped.
inline constexpr std::size_t UDP_FLOW_REPLY_PACKET_BYTES = 1280;

// A peer's UDP conversation on one connected UDP socket of this machine: each packet's payload
// is sent as a datagram, each datagram back becomes a packet from the address the peer
// addressed. Ends after UDP_FLOW_IDLE without traffic, when the rights go (refused as
// prohibited) or when the conversation is dropped.
boost::asio::awaitable<void> run_udp_flow(ForwardedFlow flow);

} // namespace quorvel::agent
