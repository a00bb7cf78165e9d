#pragma once
// How many connections peers hold open to this machine: at most 256 for all together and a
// quarter of them for one peer, whatever the protocol id. Every handler of the agent takes a
// slot from one shared table for each connection it serves and gives it back when the
// connection ends. A peer that holds none gets one even when the table is full: the peer
// holding the most gives up its oldest idle connection (see PeerShares).

#include "quorvel/agent/admission/peer_shares.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::agent {

inline constexpr std::uint32_t MAX_CONNECTIONS = 256;
inline constexpr std::uint32_t MAX_CONNECTIONS_PER_PEER = MAX_CONNECTIONS / 4;

class Connections;

// One open connection of a peer; dropping it gives the slot back.
class AgentConnectionSlot {
public:
  AgentConnectionSlot(AgentConnectionSlot&& other) noexcept = default;
  AgentConnectionSlot& operator=(AgentConnectionSlot&& other) noexcept {
    // The share first, while the table it points into is still held.
    share_ = std::move(other.share_);
    table_ = std::move(other.table_);
    peer_ = other.peer_;
    return *this;
  }
  AgentConnectionSlot(const AgentConnectionSlot&) = delete;
  AgentConnectionSlot& operator=(const AgentConnectionSlot&) = delete;
  ~AgentConnectionSlot() = default;

  const crypto::EndpointId& peer() const { return peer_; }
  // How the table sees whether the connection is idle (no request or stream under way);
  // without it the connection counts as idle.
  void watch_idle(PlaceIsIdle is_idle) { share_.watch_idle(std::move(is_idle)); }
  // Gives the slot back now; later calls and the destructor do nothing.
  void release_agent_connection_slot() { share_.give_back(); }

private:
  friend std::optional<AgentConnectionSlot>
  take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                             const crypto::EndpointId& peer, GiveUpPlace give_up);
  AgentConnectionSlot(std::shared_ptr<Connections> table, crypto::EndpointId peer,
                      PeerShares::Share share)
      : table_(std::move(table)), peer_(peer), share_(std::move(share)) {}

  // Keeps the table alive for the share, which is given back first.
  std::shared_ptr<Connections> table_;
  crypto::EndpointId peer_;
  PeerShares::Share share_;
};

class Connections {
public:
  Connections() : shares_(MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // How many connections `peer` holds open; 0 for a peer without an entry.
  std::uint32_t open_of(const crypto::EndpointId& peer) const;
  std::uint32_t total() const;
  // The number of peers holding a connection.
  std::size_t peers() const { return shares_.holders(); }

private:
  friend std::optional<AgentConnectionSlot>
  take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                             const crypto::EndpointId& peer, GiveUpPlace give_up);
  PeerShares shares_;
};

// A slot for one more connection of `peer`, or none when the peer holds
// `MAX_CONNECTIONS_PER_PEER`, or when all peers together hold `MAX_CONNECTIONS` and none can be
// taken back for it. `give_up` ends the connection when its slot is taken back for a peer
// that holds none; a slot taken without it is never taken back.
std::optional<AgentConnectionSlot>
take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                           const crypto::EndpointId& peer, GiveUpPlace give_up = {});

// What a handler passes as `give_up`: closes `connection` with 429 "too many connections" (it
// does not keep the connection open meanwhile).
GiveUpPlace close_when_given_up(const transport::Connection& connection);

} // namespace quorvel::agent
