#pragma once
// The setting of the tests of the app's clients of a machine's agent: the app's mesh node on
// loopback with its device key, and the mesh test agent double that answers what it asks.

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::desktop::testing {

class AgentDoubleTest : public ::testing::Test {
protected:
  // The node reads `clock`, the manual `clock_` when none is given.
  explicit AgentDoubleTest(base::Clock* clock = nullptr)
      : node_{mesh::NodeRuntime{io_.get_executor(),
                                pool_.get_executor(),
                                clock != nullptr ? clock : &clock_,
                                {},
                                {}},
              {},
              bind_device(),
              lookup_} {}

  ~AgentDoubleTest() override { close_node_and_agent(); }

  // Closes the node and the double, then lets what their closing set off run to its end, so
  // that no coroutine is left suspended in the context that goes with the fixture. A test whose
  // own members are used by that work closes them before those members go; once is enough.
  void close_node_and_agent() {
    if (closed_) {
      return;
    }
    closed_ = true;
    transport::testing::run(io_, close_all(node_.endpoint, std::move(agent_)));
    (void)transport::testing::drain(io_);
  }

  // Starts the double; every request of the app's node reaches `handler`.
  void start_agent(mesh::testing::AgentHandler handler) {
    auto agent = mesh::testing::TestAgent::start(io_.get_executor(), lookup_, std::move(handler));
    ASSERT_TRUE(agent) << agent.error().chain_text();
    agent_.emplace(std::move(*agent));
  }

  // Where the app's requests go: the double, reached within `connect`.
  mesh::AgentTarget agent_target(std::chrono::seconds connect) {
    return mesh::AgentTarget{connect, node_, device_key_, agent_->id()};
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  base::ManualClock clock_;
  const mesh::DeviceKey device_key_ = *mesh::DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  mesh::MeshNode node_;
  std::optional<mesh::testing::TestAgent> agent_;

private:
  bool closed_ = false;

  transport::Endpoint bind_device() {
    auto endpoint = transport::testing::bind_dialling_endpoint(
        io_.get_executor(), *device_key_.transport_key(), lookup_);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static boost::asio::awaitable<void> close_all(transport::Endpoint node,
                                                std::optional<mesh::testing::TestAgent> agent) {
    co_await node.close();
    if (agent) {
      co_await agent->close();
    }
  }
};

} // namespace quorvel::desktop::testing
