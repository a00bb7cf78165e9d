#pragma once
// Short sessions with a relay under a key of their own, to learn what the relay would do for a
// device: whether it answers at all, and whether an endpoint id holds a session there now. The
// relay learns nothing of the device that asks.

#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds RELAY_PROBE_LIMIT{10};

// A session with `relay` (with its access key) under a new key, made within RELAY_PROBE_LIMIT;
// the relay client's failure otherwise.
boost::asio::awaitable<base::Result<std::unique_ptr<transport::RelayClient>>>
open_relay_probe(transport::RelayConfig relay, NodeRuntime runtime);

// Whether `id` holds a session on `relay` now. The relay tells a sender once that an id is not
// there, before it answers a ping sent after the packet, so one round trip decides. Fails when
// no probe session is made or it ends before the answer.
boost::asio::awaitable<base::Result<bool>>
relay_holds_session(transport::RelayConfig relay, NodeRuntime runtime, crypto::EndpointId id);

} // namespace quorvel::mesh
