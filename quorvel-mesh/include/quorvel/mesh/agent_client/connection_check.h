#pragma once
// How this computer reaches a machine, checked on a connection of its own to the machine's
// agent:
//
//     connect (at most CHECK_CONNECT_LIMIT)     its failure ends the check
//     settle (at most CHECK_SETTLE_LIMIT)       until a direct path shows, or the limit
//     Info on one stream                        only its internet adapter; never fails the check
//     blocking pool                             this computer's adapters: the internet route
//                                               and where each direct path leaves
//     the paths as they are now                 in use first, direct before relayed, faster first
//     close with code 0 "done"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/halves/internet_route.h"
#include "quorvel/mesh/halves/path_samples.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/sys/adapters.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds CHECK_CONNECT_LIMIT{20};
inline constexpr std::chrono::seconds CHECK_SETTLE_LIMIT{5};

// One path of the connection to the machine.
struct ConnectionWay {
  // The remote end: an IP address with its port, the relay's URL, or ANOTHER_TRANSPORT.
  std::string address;
  bool relay = false;
  bool in_use = false;
  std::chrono::nanoseconds round_trip{0};
  // For a direct path to an IP address: the local adapter its traffic leaves by.
  std::optional<proto::Adapter> leaves_by;
  friend bool operator==(const ConnectionWay&, const ConnectionWay&) = default;
};

struct ConnectionCheckReport {
  std::vector<ConnectionWay> ways;
  // How this computer reaches the internet.
  std::optional<proto::Adapter> here_internet;
  // How the machine reaches the internet, as its agent says.
  std::optional<proto::Adapter> machine_internet;
  friend bool operator==(const ConnectionCheckReport&, const ConnectionCheckReport&) = default;
};

// The ways of `stats`' paths in the report's order; with `adapters`, each direct path with
// where it leaves (`direct_path_adapter`, which blocks).
std::vector<ConnectionWay> connection_ways_of(const transport::ConnectionStats& stats,
                                              const std::vector<sys::Adapter>* adapters);

// Where a direct path's traffic leaves this computer: the adapter holding the path's local
// address, or, for a socket bound to every address, the one the system would send from toward
// the remote address. None for a relay path, an unspecified remote address or an adapter not
// found. Blocks.
std::optional<proto::Adapter> direct_path_adapter(const transport::PathStats& path,
                                                  const std::vector<sys::Adapter>& adapters);

// The check of `target` (its `timeout` is the connect limit). Fails only when connecting fails.
boost::asio::awaitable<base::Result<ConnectionCheckReport>>
check_connection_ways(AgentTarget target);

} // namespace quorvel::mesh
