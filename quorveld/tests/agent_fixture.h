#pragma once
// A real agent on loopback and a device that asks it: the agent's endpoint serves both agent
// protocol ids through a router with the `AgentHandler`; the device's node connects with the
// mesh's clients. The agent's timers (request deadline, reaper, rejection window) run on a
// manual clock; the audit log is kept in memory. `AgentFixtureOn` adds the same to a fixture of
// the test's own (a display server, say).

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/dispatch/command_services.h"
#include "quorvel/agent/files/file_service.h"
#include "quorvel/agent/files/path_checks.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent::testing {

template <class Base = ::testing::Test> class AgentFixtureOn : public Base {
protected:
  AgentFixtureOn()
      : node_{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
              {},
              bind_device(),
              lookup_} {}

  ~AgentFixtureOn() override {
    if (router_) {
      transport::testing::run(io_, router_->shutdown(std::chrono::milliseconds(2000)));
    }
    transport::testing::run(io_, close_endpoints());
    router_.reset();
    agent_ = Agent{};
    // The reaper and the revocation watcher end at their next look once the agent is gone.
    for (int i = 0; i < 3; ++i) {
      clock_.advance(std::chrono::hours(1));
      transport::testing::drain(io_, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Starts the agent, trusting `local`, with `services` behind its requests.
  void start_agent(TrustedPeers local, AgentServices services = {}) {
    AgentSetup setup;
    setup.local = std::move(local);
    setup.audit = audit_;
    setup.secret = agent_key_;
    setup.services = std::move(services);
    agent_ = make_agent(std::move(setup), io_.get_executor(), *agent_clock_);
    ASSERT_TRUE(bind_agent_endpoint(transport::testing::loopback_config(
        {std::string(proto::AGENT_PACKED_PROTOCOL), std::string(proto::AGENT_PROTOCOL)})));
    auto handler = std::make_shared<AgentHandler>(agent_);
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::AGENT_PACKED_PROTOCOL), handler},
                                              {std::string(proto::AGENT_PROTOCOL), handler}},
                                             base::SystemClock::instance()));
  }

  // Binds the agent's endpoint with `config` into `agent_endpoint_` and makes it findable by the
  // agent's id; false, with the failure reported, when it does not bind.
  bool bind_agent_endpoint(transport::EndpointConfig config) {
    auto endpoint = transport::Endpoint::bind(io_.get_executor(), *agent_key_.transport_key(),
                                              std::move(config));
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error().chain_text();
      return false;
    }
    transport::TransportAddresses addresses;
    for (const auto& address : endpoint->local_addresses()) {
      addresses.insert(address);
    }
    lookup_->add(agent_key_.id(), addresses);
    agent_endpoint_.emplace(*endpoint);
    return true;
  }

  // Starts the agent with this build's command services, its file requests answered from
  // `home` with `state` as its own folder. It trusts nobody yet: the tests grant rights
  // through the control plane's grants, which they can withdraw.
  void start_agent_with_files(const std::filesystem::path& home,
                              const std::filesystem::path& state) {
    CommandContext pass;
    pass.blocking = &pool_;
    pass.files = std::make_shared<FileService>(pool_.get_executor(), clock_,
                                               make_protected_folders(state), home);
    start_agent({}, command_services(std::move(pass)));
  }

  mesh::AgentTarget target() const {
    return mesh::AgentTarget{std::chrono::seconds(20), node_, device_key_, agent_key_.id()};
  }

  // One question on a fresh packed connection, as the app asks it.
  base::Result<proto::AgentReply> ask(proto::AgentCommand command) {
    auto reply = transport::testing::run(io_, mesh::ask_agent_once(target(), std::move(command)));
    if (!reply) {
      return base::Error("the question hung");
    }
    return std::move(*reply);
  }

  // A connection of the device on `protocol`, with its post-quantum proof sent.
  base::Result<transport::Connection> connect(std::string_view protocol) {
    auto connected = transport::testing::run(io_, connect_on(std::string(protocol)));
    if (!connected) {
      return base::Error("connecting hung");
    }
    return std::move(*connected);
  }

  // A fresh exchange with `command` sent and its first answer read, which must not be an
  // error; none when that failed (the test has failed then).
  std::optional<mesh::AgentExchange> started_exchange(proto::AgentCommand command) {
    auto exchange = transport::testing::run(io_, mesh::open_agent_exchange(target(), "opening"));
    if (!exchange || !*exchange) {
      ADD_FAILURE() << "opening: " << (exchange ? exchange->error().chain_text() : "hung");
      return std::nullopt;
    }
    mesh::AgentExchange opened = std::move(**exchange);
    const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
    auto first = transport::testing::run(io_, send_and_read_first(opened.stream, request));
    if (!first || !*first) {
      ADD_FAILURE() << "the first answer: " << (first ? first->error().chain_text() : "hung");
      return std::nullopt;
    }
    if (std::holds_alternative<proto::AgentReply::Error>((*first)->value)) {
      ADD_FAILURE() << "the agent answered with an error";
      return std::nullopt;
    }
    return opened;
  }

  // Whether the agent reset `stream` rather than ended it, read to its end.
  bool stream_was_reset(mesh::AgentStream& stream) {
    auto ended = transport::testing::run(io_, read_to_end(stream));
    return ended && *ended;
  }

  // Runs the loop until `done` holds, moving the manual clock on by `step` whenever the loop
  // had nothing to do; false when `done` did not hold within a hung test's limit.
  bool run_until(const std::function<bool()>& done,
                 base::Clock::duration step = base::Clock::duration::zero()) {
    io_.restart();
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      if (io_.run_one_for(std::chrono::milliseconds(20)) == 0 && step.count() > 0) {
        clock_.advance(step);
      }
      io_.restart();
    }
    return true;
  }

  // The audit events kept so far, oldest first.
  std::vector<proto::AuditRecord> audit_records() const {
    return audit_->with_state([](const Audit::State& state) {
      std::vector<proto::AuditRecord> out;
      for (const RecentRecord& entry : state.recent.records) {
        out.push_back(entry.record.record);
      }
      return out;
    });
  }

  template <class Event> std::vector<Event> audit_events() const {
    std::vector<Event> out;
    for (const proto::AuditRecord& record : audit_records()) {
      if (const auto* event = std::get_if<Event>(&record.event.value)) {
        out.push_back(*event);
      }
    }
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  base::ManualClock clock_;
  // The agent's clock: `clock_`, or a clock of the test's in front of it.
  base::Clock* agent_clock_ = &clock_;
  const mesh::DeviceKey device_key_ = *mesh::DeviceKey::generate();
  const mesh::DeviceKey agent_key_ = *mesh::DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  mesh::MeshNode node_;
  std::shared_ptr<Audit> audit_ = *Audit::in_memory(clock_);
  Agent agent_;
  std::optional<transport::Endpoint> agent_endpoint_;
  std::optional<transport::Router> router_;

private:
  transport::Endpoint bind_device() {
    auto endpoint = transport::testing::bind_dialling_endpoint(
        io_.get_executor(), *device_key_.transport_key(), lookup_);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  boost::asio::awaitable<base::Result<transport::Connection>> connect_on(std::string protocol) {
    if (protocol == proto::AGENT_PACKED_PROTOCOL) {
      co_return co_await mesh::connect_agent(node_, device_key_, agent_key_.id());
    }
    std::vector<std::string> protocols{std::move(protocol)};
    auto connection = co_await node_.endpoint.connect(agent_key_.id(), std::move(protocols));
    if (!connection) {
      co_return std::move(connection.error());
    }
    auto proved = co_await mesh::exchange_pq_proof(*connection, device_key_, clock_);
    if (!proved) {
      co_return std::move(proved.error());
    }
    co_return std::move(*connection);
  }

  static boost::asio::awaitable<base::Result<proto::AgentReply>>
  send_and_read_first(mesh::AgentStream& stream, proto::AgentRequest request) {
    if (auto sent = co_await proto::send_typed_message(stream.send, request); !sent) {
      co_return sent.error();
    }
    co_return co_await proto::receive_typed_message<proto::AgentReply>(stream.recv);
  }

  // True when the stream ended with a reset, false at its plain end.
  static boost::asio::awaitable<bool> read_to_end(mesh::AgentStream& stream) {
    base::Bytes sink(1 << 20);
    for (;;) {
      auto [code, got] =
          co_await boost::asio::async_read(stream.recv, boost::asio::buffer(sink),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      if (code) {
        co_return code != boost::asio::error::eof;
      }
    }
  }

  boost::asio::awaitable<void> close_endpoints() {
    co_await node_.endpoint.close();
    if (agent_endpoint_) {
      co_await agent_endpoint_->close();
    }
  }
};

using AgentFixture = AgentFixtureOn<>;

} // namespace quorvel::agent::testing
