/*
 * Connects to a machine's agent and opens a two-way stream on that connection, framed as the
 * agreed protocol asks. An exchange first connects under a time limit, which also covers the
 * post-quantum proof, and then opens the stream outside that limit. Failures on the way become
 * errors whose words name the machine or the step, while the kind of error is kept for callers
 * that decide by it.
 */
#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

std::string timed_out_connecting_text(const crypto::EndpointId& machine) {
  return fmt::format(fmt::runtime(TIMED_OUT_CONNECTING_FORMAT), machine.to_string());
}

std::string agent_closed_connection_text(const transport::CloseReason& reason) {
  std::string text = fmt::format(fmt::runtime(AGENT_CLOSED_CONNECTION_FORMAT), reason.to_string());
  if (is_unauthorized_close(reason)) {
    text += NOT_ALLOWED_THERE_HINT;
  }
  return text;
}

// Goes by the words of the reason and not by its code, so the text in the protocol constant has to
// appear in what to_string gives.
bool is_unauthorized_close(const transport::CloseReason& reason) {
  return reason.to_string().find(proto::CLOSE_UNAUTHORIZED.reason) != std::string::npos;
}

base::Error unexpected_agent_response(const proto::AgentReply& reply) {
  return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_RESPONSE_FORMAT), proto::debug_text(reply.value)),
      base::ErrorKind::InvalidData);
}

asio::awaitable<base::Result<transport::Connection>> connect_agent(MeshNode node, DeviceKey key,
                                                                   crypto::EndpointId machine) {
  // Both protocols are offered, the packed one first; open_packed_stream later asks the connection
  // which of them was agreed.
  std::vector<std::string> protocols = {std::string(proto::AGENT_PACKED_PROTOCOL),
                                        std::string(proto::AGENT_PROTOCOL)};
  auto connection = co_await node.endpoint.connect(machine, std::move(protocols));
  if (!connection) {
    co_return std::move(connection.error());
  }
  // The proof comes before the connection is registered or returned, so no caller receives one
  // whose proof failed.
  if (auto proved = co_await exchange_pq_proof(*connection, key, *node.runtime.clock); !proved) {
    co_return std::move(proved.error());
  }
  (void)register_device_connection_half(node, *connection);
  co_return std::move(*connection);
}

asio::awaitable<base::Result<transport::Connection>>
connect_agent_with_timeout(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                           base::Clock::duration limit) {
  // Taken before the node is moved into connect_agent below, since the pointer to the clock may be
  // empty afterwards.
  base::Clock& clock = *node.runtime.clock;
  auto connected = co_await proto::within_time_limit(
      clock, limit, connect_agent(std::move(node), std::move(key), machine));
  // There are two layers of result: the outer one is missing when the limit ran out, and the inner
  // one holds the failure of connecting itself.
  if (!connected) {
    co_return base::Error(timed_out_connecting_text(machine), base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    const base::Error& error = connected->error();
    if (error.is(base::ErrorKind::TimedOut)) {
      // The connection's own handshake limit can run out before `limit` does; either way the
      // machine did not answer in time, and the words say so.
      co_return base::Error(timed_out_connecting_text(machine), base::ErrorKind::TimedOut);
    }
    // The message is rewritten to name the machine, but the kind stays, so a caller can still tell
    // one failure from another.
    co_return base::Error(
        fmt::format(fmt::runtime(CONNECTING_TO_FORMAT), machine.to_string(), error.message()),
        error.kind());
  }
  co_return std::move(**connected);
}

asio::awaitable<base::Result<AgentStream>> open_packed_stream(transport::Connection connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  // Both halves get the same framing, because the agent reads and writes by the protocol agreed
  // for the whole connection.
  if (connection.protocol() == proto::AGENT_PACKED_PROTOCOL) {
    co_return AgentStream{PackedSend::packed(std::move(halves.first)),
                          PackedRecv::packed(std::move(halves.second))};
  }
  co_return AgentStream{PackedSend::plain(std::move(halves.first)),
                        PackedRecv::plain(std::move(halves.second))};
}

// The opening text is only a view and is read after the coroutine has been suspended, so the
// caller must keep its characters alive until the result is there.
asio::awaitable<base::Result<AgentExchange>> open_agent_exchange(AgentTarget target,
                                                                 std::string_view opening_text) {
  auto connection = co_await connect_agent_with_timeout(
      std::move(target.node), std::move(target.key), target.machine, target.timeout);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto stream = co_await open_packed_stream(*connection);
  if (!stream) {
    // Only a failed stream gets the opening text as context; a failure to connect already names
    // the machine.
    co_return std::move(stream.error()).context("{}", opening_text);
  }
  co_return AgentExchange{std::move(*connection), std::move(*stream)};
}

void close_with(transport::Connection& connection, const proto::CloseReason& reason) {
  connection.close(reason.code, reason.reason);
}

} // namespace quorvel::mesh
