/*
 * Hands out connection places from one pool shared by the peers, and builds the callback that
 * closes a connection whose place goes to another peer.
 */
#include "quorvel/agent/admission/connection_slots.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/protocol_ids.h"

#include <utility>

namespace quorvel::agent {

std::uint32_t Connections::open_of(const crypto::EndpointId& peer) const {
  return static_cast<std::uint32_t>(shares_.in_use_by(peer));
}

std::uint32_t Connections::total() const {
  return static_cast<std::uint32_t>(shares_.in_use());
}

std::optional<AgentConnectionSlot>
take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                           const crypto::EndpointId& peer, GiveUpPlace give_up) {
  auto share = table->shares_.take(peer, std::move(give_up));
  if (!share) {
    return std::nullopt;
  }
  // The share points into the table without owning it, so the slot gets the owning pointer too.
  return AgentConnectionSlot(table, peer, std::move(*share));
}

GiveUpPlace close_when_given_up(const transport::Connection& connection) {
  // Held weakly, so a waiting callback does not keep an ended connection alive.
  return [weak = transport::WeakConnection(connection)] {
    if (std::optional<transport::Connection> open = weak.lock()) {
      mesh::close_with(*open, proto::CLOSE_TOO_MANY_CONNECTIONS);
    }
  };
}

} // namespace quorvel::agent
