#pragma once
// A device's node on loopback and a test agent it asks: the fixture of the agent clients'
// tests. The node's timers (connect limits, back-off waits) run on a manual clock.

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh::testing {

// The 32-byte BLAKE3 hash of `bytes`, as the agent's trailer carries it.
inline proto::Digest32 file_hash(base::ByteView bytes) {
  auto hasher = crypto::Blake3::hasher();
  hasher.update(bytes);
  return hasher.finalize();
}

// How the agent serves one download of a file.
struct DownloadScript {
  // Sends data only up to this position of the file, then cuts the connection.
  std::optional<std::uint64_t> cut_at;
  // Sends this trailer instead of the file's hash.
  std::optional<proto::Digest32> trailer;
  // Starts from this offset whatever the request asked.
  std::optional<std::uint64_t> offset;
  // Sends data only up to this position of the file, then keeps the stream open and sends
  // nothing more on it until the connection closes; a datagram now and then keeps the
  // connection from closing as idle.
  std::optional<std::uint64_t> silent_at;
};

// Answers a `Download` (plain or inside `Admin`) of `content`: `DownloadReady` with the
// offset asked for (capped at the size), the data from there, then the trailer.
inline boost::asio::awaitable<void> serve_download(AgentCall call, const base::Bytes& content,
                                                   DownloadScript script = {}) {
  std::uint64_t offset = 0;
  std::string path;
  if (const auto* plain = std::get_if<proto::DownloadRequest>(&call.request.request.value)) {
    offset = plain->offset;
    path = plain->path;
  } else if (const auto* admin =
                 std::get_if<proto::AgentCommand::Admin>(&call.request.request.value)) {
    const auto& inner = std::get<proto::DownloadRequest>(admin->request.value);
    offset = inner.offset;
    path = inner.path;
  }
  offset = std::min<std::uint64_t>(script.offset.value_or(offset), content.size());
  const proto::AgentReply ready{proto::AgentReply::DownloadReady{path, content.size(), offset}};
  if (!co_await proto::send_typed_message(call.stream.send, ready)) {
    co_return;
  }
  const std::uint64_t end = std::min<std::uint64_t>(
      script.cut_at.value_or(script.silent_at.value_or(content.size())), content.size());
  if (end > offset) {
    base::ByteView data(content.data() + offset, end - offset);
    if (!co_await write_data(call.stream.send, data)) {
      co_return;
    }
  }
  if (script.cut_at) {
    // Lost in the middle: the connection goes away under the transfer, once the device has
    // what came before the cut (a close drops what the peer has not acknowledged yet).
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!call.connection.close_reason() && !co_await call.stream.send.stream().acknowledged()) {
      pause.expires_after(std::chrono::milliseconds(1));
      (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    call.connection.close(1, "cut");
    co_return;
  }
  if (script.silent_at) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const std::uint8_t beat = 0;
    while (!call.connection.close_reason()) {
      (void)call.connection.send_datagram(base::ByteView(&beat, 1));
      pause.expires_after(std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return;
  }
  const proto::Digest32 trailer = script.trailer.value_or(file_hash(content));
  if (!co_await proto::send_typed_message(call.stream.send, trailer)) {
    co_return;
  }
  (void)co_await call.stream.send.finish();
}

class AgentClientFixture : public ::testing::Test {
protected:
  AgentClientFixture()
      : node_{NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
              {},
              bind_device(),
              lookup_} {}

  ~AgentClientFixture() override {
    transport::testing::run(io_, close_all(node_.endpoint, agent_));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Starts the agent with `handler`; a second call replaces the agent by one with the same
  // key on a new address.
  TestAgent& start_agent(AgentHandler handler) {
    if (agent_) {
      transport::testing::run(io_, agent_->close());
    }
    auto agent = TestAgent::start(io_.get_executor(), lookup_, agent_key_, std::move(handler));
    EXPECT_TRUE(agent) << agent.error().chain_text();
    agent_.emplace(std::move(*agent));
    return *agent_;
  }

  AgentTarget target(base::Clock::duration timeout = std::chrono::seconds(20)) const {
    return AgentTarget{timeout, node_, device_key_, agent_key_.id()};
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const DeviceKey device_key_ = *DeviceKey::generate();
  const DeviceKey agent_key_ = *DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  MeshNode node_;
  std::optional<TestAgent> agent_;

private:
  transport::Endpoint bind_device() {
    auto endpoint = transport::testing::bind_dialling_endpoint(
        io_.get_executor(), *device_key_.transport_key(), lookup_);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static boost::asio::awaitable<void> close_all(transport::Endpoint node,
                                                std::optional<TestAgent> agent) {
    co_await node.close();
    if (agent) {
      co_await agent->close();
    }
  }
};

} // namespace quorvel::mesh::testing
