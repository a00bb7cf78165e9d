#pragma once
// The network's map as the control plane hands it to this machine on `quorvel/network/1`, kept
// in the packet state for the answers to private names. The watch opens again after a failure,
// 0.5 s doubling to 8 s for the first nine failures in a row and 60 s from the tenth.

#include "quorvel/agent/packets/packet_state.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace quorvel::agent {

inline constexpr std::chrono::seconds NETWORK_MAP_CONNECT_LIMIT{30};

// The pause after `failures` failures in a row (counted from 0).
base::Clock::duration network_map_pause(std::uint32_t failures);

// Follows the map until cancelled.
boost::asio::awaitable<void> follow_network_map(mesh::MeshNode node,
                                                mesh::ControlPlaneAddress control,
                                                std::shared_ptr<PacketState> state);

} // namespace quorvel::agent
