#pragma once
// A real `quorveld run` that trusts one device, and that device: a mesh node of the test that
// finds the agent at its network's relay. Tests start the agent with the arguments and
// environment they need, then ask it through `target()`.

#include "agent_program_fixture.h"

#include "quorvel/agent/trust/trusted_peers.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/tls_settings.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::agent::testing {

class RelayedAgentTest : public AgentProgramTest {
protected:
  // Starts `quorveld run` with `more` arguments and `environment`, waits for its `serving` line,
  // then joins the device to it through the relay.
  void start_agent(const std::vector<std::string>& more, std::vector<std::string> environment,
                   const std::string& serving) {
    auto agent_key = mesh::load_or_create_device_key(state_);
    ASSERT_TRUE(agent_key) << agent_key.error().chain_text();
    agent_id_ = agent_key->id();
    std::ofstream(state_ / TRUSTED_PEERS_FILE) << trusted_peers_text({device_key_.id()});
    agent_.emplace(agent("run", more), std::move(environment));
    ASSERT_TRUE(agent_->out().wait_for(serving, PROGRAM_LIMIT)) << agent_->out().text();

    auto relay = transport::RelayUrl::parse(relay_url());
    ASSERT_TRUE(relay);
    lookup_->add(agent_id_, {*relay});
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup_};
    config.groups = mesh::build_tls_provider(mesh::node_key_exchange_groups())->endpoint_groups();
    auto endpoint = transport::Endpoint::bind(io_.get_executor(), *device_key_.transport_key(),
                                              std::move(config));
    ASSERT_TRUE(endpoint) << endpoint.error().chain_text();
    node_.emplace(mesh::MeshNode{
        mesh::NodeRuntime{
            io_.get_executor(), pool_.get_executor(), &base::SystemClock::instance(), {}, {}},
        {},
        std::move(*endpoint),
        lookup_});
  }

  void TearDown() override {
    if (node_) {
      transport::testing::run(io_, node_->endpoint.close());
    }
    if (agent_) {
      agent_->signal(SIGTERM);
      EXPECT_EQ(agent_->wait_at_most(STOP_LIMIT + std::chrono::seconds(1)), std::optional<int>(0));
    }
    AgentProgramTest::TearDown();
  }

  mesh::AgentTarget target() const {
    return mesh::AgentTarget{std::chrono::seconds(20), *node_, device_key_, agent_id_};
  }

  template <class T> base::Result<T> run(boost::asio::awaitable<base::Result<T>> task) {
    auto done = transport::testing::run(io_, std::move(task));
    if (!done) {
      return base::Error("the request hung");
    }
    return std::move(*done);
  }

  // The shell's output until it holds `marker`.
  static boost::asio::awaitable<base::Result<std::string>>
  shell_output_until(mesh::AgentStream& stream, std::string marker) {
    std::string seen;
    while (seen.find(marker) == std::string::npos) {
      auto next = co_await proto::receive_typed_message<proto::ShellOutput>(stream.recv);
      if (!next) {
        co_return next.error();
      }
      const auto* data = std::get_if<proto::ShellOutput::Data>(&next->value);
      if (data == nullptr) {
        co_return base::Error("the shell ended before \"" + marker + "\": " + seen);
      }
      seen.append(data->bytes.begin(), data->bytes.end());
    }
    co_return seen;
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  const mesh::DeviceKey device_key_ = *mesh::DeviceKey::generate();
  crypto::EndpointId agent_id_{};
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  std::optional<mesh::MeshNode> node_;
  std::optional<transport::testing::Program> agent_;
};

} // namespace quorvel::agent::testing
