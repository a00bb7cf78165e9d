#pragma once
// A machine's agent for tests of the device-side agent clients: a loopback endpoint with a key
// of its own that serves the packed agent protocol. On each connection it runs its side of the
// post-quantum exchange (it records no key for the device, so it does not await the device's
// proof), then reads one request frame from every stream the device opens and hands the
// request, with the stream and the connection, to the test's handler. What the agent answers,
// sends after the answer, or whether it cuts the connection is the handler's.
//
// The agent runs on the executor it was started on; its handler runs there too, one task per
// stream. Requests that do not decode are not handed on: the agent finishes that stream
// without an answer. Lookups of hosts behind the agent are answered as `answer_lookups` scripts.

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh::testing {

namespace detail {
struct TestAgentState;
} // namespace detail

// One request as the agent read it.
struct AgentCall {
  // Counts the requests of this agent from 1, in the order they were read.
  std::size_t number = 0;
  proto::AgentRequest request;
  // The request frame's body as it arrived.
  base::Bytes body;
  // The stream the request came on, packed as the connection's protocol says.
  AgentStream stream;
  // The agent's side of the connection.
  transport::Connection connection;
};

// What the agent does with a request. The stream is released when the handler returns.
using AgentHandler = std::function<boost::asio::awaitable<void>(AgentCall)>;

// How the agent answers a lookup of a host behind it (`quorvel/behind/1`, served when the agent
// is started with that protocol): `answer` once `delay` has passed on `clock` (null: at once);
// without an answer it keeps the question open until the device closes the connection.
struct BehindScript {
  std::optional<proto::BehindAnswer> answer;
  std::chrono::milliseconds delay{0};
  base::Clock* clock = nullptr;
};

class TestAgent {
public:
  // Binds on 127.0.0.1 with a new key, serving `protocols`, and adds the agent's address to
  // `lookup` under its id. Fails when the endpoint cannot be bound.
  static base::Result<TestAgent>
  start(boost::asio::any_io_executor executor, std::shared_ptr<transport::MemoryLookup> lookup,
        AgentHandler handler,
        std::vector<std::string> protocols = {std::string(proto::AGENT_PACKED_PROTOCOL)});
  // The same with the agent's key given, so that a test can start an agent again under the
  // same id (on a new address, which is added to `lookup`).
  static base::Result<TestAgent>
  start(boost::asio::any_io_executor executor, std::shared_ptr<transport::MemoryLookup> lookup,
        DeviceKey key, AgentHandler handler,
        std::vector<std::string> protocols = {std::string(proto::AGENT_PACKED_PROTOCOL)});

  const DeviceKey& key() const;
  const crypto::EndpointId& id() const;
  transport::Endpoint& endpoint() { return endpoint_; }

  // The agent's side of every connection it accepted, oldest first.
  const std::vector<transport::Connection>& connections() const;
  // How many requests the agent has read, lookups of hosts behind it included.
  std::size_t calls() const;
  // How the following lookups of hosts behind the agent are answered; until this is called,
  // each is answered with an empty list.
  void answer_lookups(BehindScript script);
  // Waits until the newest connection has ended and gives its reason; none when there was no
  // connection.
  boost::asio::awaitable<std::optional<transport::CloseReason>> last_connection_closed() const;

  // Closes the endpoint and with it every connection; the agent's tasks end.
  boost::asio::awaitable<void> close();

private:
  TestAgent(transport::Endpoint endpoint, std::shared_ptr<detail::TestAgentState> state)
      : endpoint_(std::move(endpoint)), state_(std::move(state)) {}

  transport::Endpoint endpoint_;
  // Shared with the agent's tasks, which outlive a moved-from handle.
  std::shared_ptr<detail::TestAgentState> state_;
};

// Writes `reply` as one frame and finishes the send half: the end of a one-answer request.
boost::asio::awaitable<base::Result<void>> answer_and_finish(AgentStream& stream,
                                                             const proto::AgentReply& reply);

// Writes `bytes` as data on the stream (in blocks on a packed stream) and sends the held block.
boost::asio::awaitable<base::Result<void>> write_data(PackedSend& send, base::ByteView bytes);

} // namespace quorvel::mesh::testing
