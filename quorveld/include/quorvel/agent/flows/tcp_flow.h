#pragma once

#include "quorvel/agent/flows/forwarded_flow.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::agent {

inline constexpr std::chrono::seconds TCP_FLOW_CONNECT_LIMIT{10};
// How long the peer has to complete its handshake with the kernel's TCP.
inline constexpr std::chrono::seconds TCP_FLOW_HANDSHAKE_LIMIT{20};
// How long what the peer sent may still take to reach the destination once the peer's side
// has ended both ways.
inline constexpr std::chrono::seconds TCP_FLOW_LINGER{60};
inline constexpr int TCP_FLOW_LARGE_BUFFER_BYTES = 262'144;
inline constexpr int TCP_FLOW_BUFFER_BYTES = 32'768;
inline constexpr std::string_view TCP_FORWARDING_NEEDS_THE_MACHINE_AGENT =
    "private network: forwarding TCP through this machine needs the machine-wide agent";

// A peer's TCP conversation: a real connection of this machine to the destination first,
// then the peer's segments go to the kernel's TCP in the flows' namespace, which answers as
// the destination, and the two connections are joined both ways with half-closes. Refusals
// and ends as the connect and the join go; an abortive end resets both connections.
boost::asio::awaitable<void> run_tcp_flow(ForwardedFlow flow);

} // namespace quorvel::agent
