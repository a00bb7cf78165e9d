#pragma once
// How many connections peers hold open to this machine: at most 96 for one peer and 256 for
// all together, whatever the protocol id. Every handler of the agent takes a slot from one
// shared table for each connection it serves and gives it back when the connection ends.

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::agent {

inline constexpr std::uint32_t MAX_CONNECTIONS_PER_PEER = 96;
inline constexpr std::uint32_t MAX_CONNECTIONS = 256;

class Connections;

// One open connection of a peer; dropping it gives the slot back.
class AgentConnectionSlot {
public:
  AgentConnectionSlot(AgentConnectionSlot&& other) noexcept = default;
  AgentConnectionSlot& operator=(AgentConnectionSlot&& other) noexcept;
  AgentConnectionSlot(const AgentConnectionSlot&) = delete;
  AgentConnectionSlot& operator=(const AgentConnectionSlot&) = delete;
  ~AgentConnectionSlot() { release_agent_connection_slot(); }

  const crypto::EndpointId& peer() const { return peer_; }
  // Gives the slot back now; later calls and the destructor do nothing.
  void release_agent_connection_slot();

private:
  friend std::optional<AgentConnectionSlot>
  take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                             const crypto::EndpointId& peer);
  AgentConnectionSlot(std::shared_ptr<Connections> table, crypto::EndpointId peer)
      : table_(std::move(table)), peer_(peer) {}

  // Null once given back.
  std::shared_ptr<Connections> table_;
  crypto::EndpointId peer_;
};

class Connections {
public:
  // How many connections `peer` holds open; 0 for a peer without an entry.
  std::uint32_t open_of(const crypto::EndpointId& peer) const;
  std::uint32_t total() const;
  // The number of peers with an entry.
  std::size_t peers() const;

private:
  friend std::optional<AgentConnectionSlot>
  take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                             const crypto::EndpointId& peer);
  friend class AgentConnectionSlot;
  std::uint32_t total_locked() const; // needs mu_

  mutable std::mutex mu_;
  // Guarded by mu_: a peer has an entry only while its count is above zero.
  std::map<crypto::EndpointId, std::uint32_t> open_;
};

// A slot for one more connection of `peer`, or none when the peer holds
// `MAX_CONNECTIONS_PER_PEER` or all peers together hold `MAX_CONNECTIONS`.
std::optional<AgentConnectionSlot>
take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                           const crypto::EndpointId& peer);

} // namespace quorvel::agent
