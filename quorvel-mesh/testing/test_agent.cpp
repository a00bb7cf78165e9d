/*
 * Runs an agent inside the test process that hands each decoded agent request, with its stream, to
 * a handler the test supplies. start binds the endpoint and spawns the accept loop; a connection
 * first goes through the key proof and then has its streams served as separate tasks. Streams of
 * the lookup protocol are answered from a script instead of the handler. The tasks and the
 * TestAgent share one state object, which lives until the last of them lets go. Nothing locks it,
 * so the executor must not run these tasks in parallel.
 */
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/mesh/testing/listed_endpoint.h"

#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/testing/accept_each.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <utility>

namespace quorvel::mesh::testing {

namespace asio = boost::asio;

namespace detail {
struct TestAgentState {
  DeviceKey key;
  AgentHandler handler;
  // In order of arrival; closed connections stay in the list, so the last entry is the newest one,
  // open or not.
  std::vector<transport::Connection> connections;
  // Counts the requests that could be decoded, lookups as well as handler calls.
  std::size_t calls = 0;
  BehindScript behind;
};
} // namespace detail

namespace {

using detail::TestAgentState;

// The protocol agreed for the connection decides the form of both halves. Whatever is not the
// packed agent protocol, the lookup protocol included, gets plain streams.
AgentStream wrap_stream(const transport::Connection& connection, transport::BiStream stream) {
  auto halves = std::move(stream).split();
  if (connection.protocol() == proto::AGENT_PACKED_PROTOCOL) {
    return AgentStream{PackedSend::packed(std::move(halves.first)),
                       PackedRecv::packed(std::move(halves.second))};
  }
  return AgentStream{PackedSend::plain(std::move(halves.first)),
                     PackedRecv::plain(std::move(halves.second))};
}

// Answers one lookup of a host behind the agent as the script in force when it came says.
asio::awaitable<void> answer_lookup(std::shared_ptr<TestAgentState> state,
                                    transport::Connection connection, AgentStream stream,
                                    const base::Bytes& body) {
  // A body that does not decode gets the end of the stream as its only answer and is not counted.
  if (!proto::decode<proto::BehindRequest>(body)) {
    (void)co_await stream.send.finish();
    co_return;
  }
  ++state->calls;
  // A copy, because the test may set another script while this lookup waits.
  const BehindScript script = state->behind;
  // With no answer set, the stream is held until the connection closes, so the asker gets neither
  // a reply nor an end.
  if (!script.answer) {
    (void)co_await connection.closed();
    co_return;
  }
  // The delay runs on the script's own clock; without a clock the answer goes out at once,
  // whatever the delay says.
  if (script.clock && script.delay.count() > 0) {
    (void)co_await script.clock->wait_for(script.delay);
  }
  if (auto sent = co_await proto::send_typed_message(stream.send, *script.answer); sent) {
    (void)co_await stream.send.finish();
  }
}

// Reads the request of one stream and hands it to the handler.
asio::awaitable<void> serve_stream(std::shared_ptr<TestAgentState> state,
                                   transport::Connection connection, transport::BiStream raw) {
  AgentStream stream = wrap_stream(connection, std::move(raw));
  auto body = co_await proto::read_frame(stream.recv, proto::MAX_FRAME_LEN);
  if (!body) {
    co_return;
  }
  if (connection.protocol() == proto::BEHIND_PROTOCOL) {
    // The body is passed by reference. Awaiting the answer here keeps this frame, and the body in
    // it, alive until the lookup is done.
    co_await answer_lookup(std::move(state), std::move(connection), std::move(stream), *body);
    co_return;
  }
  auto request = proto::decode<proto::AgentRequest>(*body);
  if (!request) {
    (void)co_await stream.send.finish();
    co_return;
  }
  // Numbers start at 1, as the counter goes up before it is read. The handler also gets the
  // undecoded body.
  AgentCall call{++state->calls, std::move(*request), std::move(*body), std::move(stream),
                 connection};
  // A coroutine lambda reads its captures through the callable object, so this copy has to live
  // until the await ends.
  AgentHandler handler = state->handler;
  co_await handler(std::move(call));
}

asio::awaitable<void> serve_connection(std::shared_ptr<TestAgentState> state,
                                       transport::Connection connection) {
  // The agent keeps no rules, so the device's proof is not awaited; its own is sent.
  auto proved = co_await exchange_pq_proof(connection, state->key, base::SystemClock::instance());
  // A failed proof fails the test but does not stop the connection: its streams are still
  // accepted.
  EXPECT_TRUE(proved) << proved.error().chain_text();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    // Spawned rather than awaited, so a handler that holds its stream does not keep the next one
    // from being served.
    transport::testing::spawn(executor, serve_stream(state, connection, std::move(*stream)));
  }
}

} // namespace

// Starts the agent under a fresh key. To bring an agent back under the same id, pass the key to
// the other overload.
base::Result<TestAgent> TestAgent::start(asio::any_io_executor executor,
                                         std::shared_ptr<transport::MemoryLookup> lookup,
                                         AgentHandler handler, std::vector<std::string> protocols) {
  auto key = DeviceKey::generate();
  if (!key) {
    return std::move(key.error());
  }
  return start(std::move(executor), std::move(lookup), std::move(*key), std::move(handler),
               std::move(protocols));
}

base::Result<TestAgent> TestAgent::start(asio::any_io_executor executor,
                                         std::shared_ptr<transport::MemoryLookup> lookup,
                                         DeviceKey key, AgentHandler handler,
                                         std::vector<std::string> protocols) {
  // Binding reads the key and so has to come before the key moves into the state.
  auto endpoint = bind_listed_endpoint(executor, key, std::move(protocols), *lookup);
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  // Until answer_lookups sets another script, lookups are answered at once with a default address
  // list.
  auto state = std::make_shared<TestAgentState>(TestAgentState{
      std::move(key),
      std::move(handler),
      {},
      0,
      BehindScript{proto::BehindAnswer{proto::BehindAnswer::Addresses{}}, {}, nullptr}});
  auto serve = [executor, state](transport::Connection connection) {
    // Recorded before the proof, so connections() also shows those whose proof fails.
    state->connections.push_back(connection);
    transport::testing::spawn(executor, serve_connection(state, std::move(connection)));
  };
  transport::testing::spawn(executor, transport::testing::accept_each(*endpoint, serve));
  return TestAgent(std::move(*endpoint), std::move(state));
}

const DeviceKey& TestAgent::key() const {
  return state_->key;
}

const crypto::EndpointId& TestAgent::id() const {
  return state_->key.id();
}

const std::vector<transport::Connection>& TestAgent::connections() const {
  return state_->connections;
}

std::size_t TestAgent::calls() const {
  return state_->calls;
}

// Applies to lookups that arrive from now on; one already waiting keeps the script it copied.
void TestAgent::answer_lookups(BehindScript script) {
  state_->behind = std::move(script);
}

// Waits until the newest connection closes and gives the reason. An empty result means either that
// no connection came or that waiting for the close failed.
asio::awaitable<std::optional<transport::CloseReason>> TestAgent::last_connection_closed() const {
  if (state_->connections.empty()) {
    co_return std::nullopt;
  }
  // Copied because the list can grow during the wait, which may move its elements.
  transport::Connection last = state_->connections.back();
  auto reason = co_await last.closed();
  if (!reason) {
    co_return std::nullopt;
  }
  co_return std::move(*reason);
}

asio::awaitable<void> TestAgent::close() {
  co_await endpoint_.close();
}

// Both arguments are references and must outlive the await. When the reply cannot be sent, the
// stream is not finished and the send error is returned.
asio::awaitable<base::Result<void>> answer_and_finish(AgentStream& stream,
                                                      const proto::AgentReply& reply) {
  if (auto sent = co_await proto::send_typed_message(stream.send, reply); !sent) {
    co_return std::move(sent.error());
  }
  co_return co_await stream.send.finish();
}

// Each call makes one message: its end is marked after the bytes, and not at all when writing them
// fails.
asio::awaitable<base::Result<void>> write_data(PackedSend& send, base::ByteView bytes) {
  if (auto written = co_await write_packed(send, bytes); !written) {
    co_return written;
  }
  co_return co_await send.end_message();
}

} // namespace quorvel::mesh::testing
