#pragma once
// This machine's own `quorvel/ip/1` connections to other machines: the first packet of a
// conversation towards a machine without a link starts one task, which connects, sends what
// waited, and hands the machine's packets to the packet state until the connection ends.

#include "quorvel/agent/packets/packet_state.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::chrono::seconds MACHINE_LINK_CONNECT_LIMIT{30};
inline constexpr std::string_view MACHINE_DOES_NOT_ANSWER = "it does not answer";
// "{}" is the error.
inline constexpr std::string_view CANNOT_CONNECT_TO_MACHINE =
    "private network: cannot connect to the machine: {}";
inline constexpr std::string_view CONNECTED_TO_MACHINE =
    "private network: connected to another machine";
// "{}" is the close reason.
inline constexpr std::string_view DISCONNECTED_FROM_MACHINE =
    "private network: disconnected from another machine: {}";

// Connects to `machine` through `node`, proving `key`'s post-quantum key, and carries the link
// until it ends; never fails outward.
boost::asio::awaitable<void> run_machine_link(std::shared_ptr<PacketState> state,
                                              mesh::MeshNode node, mesh::DeviceKey key,
                                              crypto::EndpointId machine);

// The packet state's way to start links: one task per machine on the state's executor.
std::function<bool(std::shared_ptr<PacketState>, const crypto::EndpointId&)>
machine_link_starter(mesh::MeshNode node, mesh::DeviceKey key);

} // namespace quorvel::agent
