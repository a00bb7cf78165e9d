#pragma once
// Connections to a machine's agent. The app offers both forms of the agent protocol, packed
// first, and takes the one the agent selects; each connection proves this device's
// post-quantum key and is recorded for the connection map before any stream is opened. The
// streams of a connection are packed (packed_stream.h) exactly when the agent selected the
// packed protocol.

#include "quorvel/mesh/agent_client/packed_stream.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::mesh {

// "timed out connecting to <id>" and "connecting to <id>: <error>", with the machine's id in
// its 64-digit form.
inline constexpr std::string_view TIMED_OUT_CONNECTING_FORMAT = "timed out connecting to {}";
inline constexpr std::string_view CONNECTING_TO_FORMAT = "connecting to {}: {}";

std::string timed_out_connecting_text(const crypto::EndpointId& machine);

// The text of a failed read of the agent's answer after the agent (or the connectivity layer)
// closed the connection: "agent closed the connection: <reason>", and when the agent shut this
// device out (see is_unauthorized_close) " (this device is not allowed there: join its network,
// or have it run `quorveld trust`)". Other closes, such as too many connections, say only why.
inline constexpr std::string_view AGENT_CLOSED_CONNECTION_FORMAT =
    "agent closed the connection: {}";
inline constexpr std::string_view NOT_ALLOWED_THERE_HINT =
    " (this device is not allowed there: join its network, or have it run `quorveld trust`)";

std::string agent_closed_connection_text(const transport::CloseReason& reason);

// Whether the agent shut this device out: the close reason's text names "unauthorized",
// whatever words the connectivity layer puts around the agent's 403.
bool is_unauthorized_close(const transport::CloseReason& reason);

// Closes `connection` with `reason`'s code and text.
void close_with(transport::Connection& connection, const proto::CloseReason& reason);

// An agent's answer of a kind the request does not expect: "unexpected response: " and the
// answer's debugging form, as the control plane's clients say it.
base::Error unexpected_agent_response(const proto::AgentReply& reply);

// A machine's agent as the app's requests reach it.
struct AgentTarget {
  // The time allowed for connecting (the app's pages pass 20 seconds, the transfer queue 30).
  base::Clock::duration timeout;
  MeshNode node;
  // This device's key, whose post-quantum key each connection proves.
  DeviceKey key;
  crypto::EndpointId machine;
};

// The two halves of one agent stream.
struct AgentStream {
  PackedSend send;
  PackedRecv recv;
};

// Connects to `machine`'s agent through `node`, offering the packed agent protocol and then
// the plain one; proves `key`'s post-quantum key on the connection and registers it with the
// node's halves registry. No time limit of its own. Fails with the connection's error, or
// with the post-quantum exchange's error (the connection is then closed with code 4033).
boost::asio::awaitable<base::Result<transport::Connection>>
connect_agent(MeshNode node, DeviceKey key, crypto::EndpointId machine);

// `connect_agent` against `limit` on the node's clock. Fails with kind TimedOut and
// "timed out connecting to <id>" when the limit passes first (the attempt is dropped) or the
// connection's own handshake time runs out, and otherwise with the one message
// "connecting to <id>: <error>", the error without its causes.
boost::asio::awaitable<base::Result<transport::Connection>>
connect_agent_with_timeout(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                           base::Clock::duration limit);

// Opens a bidirectional stream on `connection` (a connection made by `connect_agent`),
// waiting while the peer's stream limit allows none, and gives its halves: packed when the
// connection's protocol is the packed agent protocol, plain otherwise. Fails with the
// connection's error.
boost::asio::awaitable<base::Result<AgentStream>>
open_packed_stream(transport::Connection connection);

// A fresh connection to an agent with its first stream open.
struct AgentExchange {
  transport::Connection connection;
  AgentStream stream;
};

// `connect_agent_with_timeout` to `target`, then `open_packed_stream` on the connection. Fails
// with the connection's failure as it is, or with `opening_text` around the stream's.
boost::asio::awaitable<base::Result<AgentExchange>>
open_agent_exchange(AgentTarget target, std::string_view opening_text);

} // namespace quorvel::mesh
