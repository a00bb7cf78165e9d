#pragma once
// The handler of `quorvel/ip/1`: a peer (another machine's agent, or a computer's network
// service) sends the private network's IP packets as datagrams.
//
//     peer                                agent
//     connect, post-quantum proof  --->   admission: local access, subnet rights or the exit
//                                         right (403 "no rule"), a slot (429), the proof
//                                         without this computer's adapter, only subnet or exit
//                                         users (503 "no network service")
//     datagrams                    <-->   packets for this machine, its subnets, the internet
//
// A second connection of the peer replaces the first (0 "replaced"); a change of the rules
// that leaves the peer nothing closes it (403 "revoked"). A connection over which a port was
// used ends with a `NetworkEnd` record.

#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/packets/packet_state.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view PEER_CONNECTED = "private network: connected";
inline constexpr std::string_view PEER_DISCONNECTED = "private network: disconnected";
// The longest the shutdown spends ending the records of forwarded traffic.
inline constexpr std::chrono::seconds PACKETS_SHUTDOWN_LIMIT{5};

class Packets final : public transport::ProtocolHandler {
public:
  Packets(Agent agent, std::shared_ptr<PacketState> state);

  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;
  // Ends every exit session and destination record, with their end records.
  boost::asio::awaitable<void> shutdown() override;

  const std::shared_ptr<PacketState>& state() const { return state_; }

private:
  // The admitted peer's packets until its connection ends, on the packet state's executor.
  boost::asio::awaitable<base::Result<void>> carry(transport::Connection connection);

  Agent agent_;
  std::shared_ptr<PacketState> state_;
};

} // namespace quorvel::agent
