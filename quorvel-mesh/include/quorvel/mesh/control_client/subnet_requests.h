#pragma once
// One question to the control plane's service for what machines offer (`quorvel/subnet/1`):
// a fresh connection, one request frame, one answer frame, then the connection closed with 0
// "done".

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/network_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace quorvel::mesh {

// How long connecting may take, and then how long the answer.
inline constexpr std::chrono::seconds SUBNET_CONNECT_LIMIT{30};
inline constexpr std::chrono::seconds SUBNET_ANSWER_LIMIT{30};

// The answer to `request`. A `Refused` answer fails as `ControlRefused` with the control
// plane's text. Other failures: kind TimedOut with "the control plane does not answer questions
// about subnets; it may need an update" when no connection stands within SUBNET_CONNECT_LIMIT
// and "the control plane does not answer" when the answer does not come within
// SUBNET_ANSWER_LIMIT after that; "connecting to the control plane <id>" around the node's
// failure; "opening stream" or "reading the control plane's answer" around the stream's.
boost::asio::awaitable<base::Result<proto::SubnetReply>>
ask_subnet_service(MeshNode node, ControlPlaneAddress control, proto::SubnetRequest request);

} // namespace quorvel::mesh
