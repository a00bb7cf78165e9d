#pragma once
// A device's node and a machine it connects to, both endpoints on loopback. The machine
// serves the protocols a test gives it: on each connection it runs its own side of the
// post-quantum exchange and then the test's behaviour. Timers of the node run on a manual
// clock.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::testing {

namespace asio = boost::asio;

// What the machine does with a connection after the post-quantum exchange.
using Serve = std::function<asio::awaitable<void>(transport::Connection)>;

// Reads a bidirectional stream's send side to its end.
inline asio::awaitable<base::Bytes> read_to_end(transport::RecvStream& recv) {
  base::Bytes all;
  base::Bytes chunk(65536);
  for (;;) {
    auto [code, count] =
        co_await recv.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    if (code) {
      co_return all;
    }
  }
}

class MachineFixture : public ::testing::Test {
protected:
  MachineFixture()
      : node_{NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
              {},
              bind(device_key_, {}),
              lookup_} {}

  // Closing runs the machine's serving tasks to their end, and those may call into the test
  // that derives from this fixture, so it happens while that test is still whole.
  void TearDown() override {
    transport::testing::run(io_, close_all(node_.endpoint, machine_));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Starts the machine: it serves `protocols` with `serve`. With no protocols it ignores
  // every handshake, so that a connection to it never completes.
  void start_machine(std::vector<std::string> protocols, Serve serve) {
    machine_ = bind(machine_key_, protocols, machine_transport_);
    testing::publish_endpoint(*lookup_, machine_key_, *machine_);
    if (!protocols.empty()) {
      transport::testing::spawn(io_.get_executor(),
                                accept_loop(*machine_, machine_key_, std::move(serve), &served_));
    }
  }

  // Makes the device's rules record `digest` as the machine's post-quantum key.
  void record_machine_key(const proto::Bytes32& digest) {
    crypto::EndpointId::Array control{};
    crypto::random_bytes(control);
    auto keeper = open_rules_keeper(device_key_.id(), crypto::EndpointId(control), keeper_files());
    auto known = std::make_shared<Known>();
    known->document.pq = PostQuantum{{{machine_key_.id(), digest}}, std::nullopt, false};
    keeper->change_state([&](KeeperState& state) { state.known = known; });
  }

  // Waits until the machine's connection has ended and gives its close reason.
  asio::awaitable<std::optional<transport::CloseReason>> machine_side_closed() {
    if (served_.empty()) {
      co_return std::nullopt;
    }
    auto reason = co_await served_.back().closed();
    if (!reason) {
      co_return std::nullopt;
    }
    co_return *reason;
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const DeviceKey device_key_ = *DeviceKey::generate();
  const DeviceKey machine_key_ = *DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  MeshNode node_;
  // The machine's QUIC settings, for a test that sets them before it starts the machine; none:
  // the loopback ones.
  std::optional<transport::TransportSettings> machine_transport_;
  std::optional<transport::Endpoint> machine_;
  // The machine's side of each connection it served.
  std::vector<transport::Connection> served_;

private:
  // The process keeps its rules keepers, and with them the pool they write files on, for good.
  static asio::thread_pool& keeper_files() {
    static asio::thread_pool pool(1);
    return pool;
  }

  transport::Endpoint bind(const DeviceKey& key, std::vector<std::string> protocols,
                           std::optional<transport::TransportSettings> settings = std::nullopt) {
    return testing::bind_loopback_endpoint(io_.get_executor(), key, std::move(protocols), lookup_,
                                           std::move(settings));
  }

  static asio::awaitable<void> accept_loop(transport::Endpoint machine, DeviceKey key, Serve serve,
                                           std::vector<transport::Connection>* served) {
    for (;;) {
      auto incoming = co_await machine.accept();
      if (!incoming) {
        co_return;
      }
      auto connection = co_await incoming->established();
      if (!connection) {
        continue;
      }
      served->push_back(*connection);
      // The device is not in the machine's rules, so its proof is not awaited.
      auto proved = co_await exchange_pq_proof(*connection, key, base::SystemClock::instance());
      EXPECT_TRUE(proved) << proved.error().chain_text();
      transport::testing::spawn(co_await asio::this_coro::executor, serve(*connection));
    }
  }

  static asio::awaitable<void> close_all(transport::Endpoint node,
                                         std::optional<transport::Endpoint> machine) {
    co_await node.close();
    if (machine) {
      co_await machine->close();
    }
  }
};

} // namespace quorvel::mesh::testing
