// Peer links made over a real mesh node, to a peer endpoint on loopback.

#include "quorvel/network/engine/peer_connection.h"
#include "quorvel/network/engine/peer_link.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::network {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Longer than a link's own idle timeout on both ends, so that only the link's can end it.
constexpr std::chrono::seconds ENDPOINT_IDLE{60};

struct LinkAndPeerEnd {
  std::shared_ptr<PeerConnection> link;
  transport::Connection peer_end;
};

class MeshPeerLinks : public ::testing::Test {
protected:
  transport::Endpoint bind_endpoint(const mesh::DeviceKey& key,
                                    std::vector<std::string> protocols) {
    transport::EndpointConfig config = transport::testing::loopback_config(std::move(protocols));
    config.lookups = {lookup_};
    config.clock = &clock_;
    config.transport.idle_timeout = ENDPOINT_IDLE;
    auto endpoint = transport::Endpoint::bind(io_.get_executor(), *key.transport_key(), config);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static asio::awaitable<base::Result<LinkAndPeerEnd>>
  link_to(std::shared_ptr<PeerConnector> connector, transport::Endpoint peer) {
    auto link = co_await connector->connect(peer.id());
    if (!link) {
      co_return link.error();
    }
    auto incoming = co_await peer.accept();
    if (!incoming) {
      co_return incoming.error();
    }
    auto peer_end = co_await incoming->established();
    if (!peer_end) {
      co_return peer_end.error();
    }
    co_return LinkAndPeerEnd{std::move(*link), std::move(*peer_end)};
  }

  // Runs everything that is ready, including what that makes ready; loopback packets are in
  // the socket once sent.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  static asio::awaitable<void> close_both(transport::Endpoint a, transport::Endpoint b) {
    co_await a.close();
    co_await b.close();
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
};

TEST_F(MeshPeerLinks, ALinkEndsAsIdleAfterItsOwnIdleTimeoutOnThePeersEndToo) {
  const mesh::DeviceKey own_key = *mesh::DeviceKey::generate();
  const mesh::DeviceKey peer_key = *mesh::DeviceKey::generate();
  transport::Endpoint peer = bind_endpoint(peer_key, {std::string(proto::IP_PROTOCOL)});
  mesh::testing::publish_endpoint(*lookup_, peer_key, peer);
  mesh::MeshNode node{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_},
                      {},
                      bind_endpoint(own_key, {}),
                      lookup_};
  // The rules record no post-quantum key for either device, so neither proof is awaited.
  auto connector = make_mesh_peer_connector(node, std::make_shared<const mesh::DeviceKey>(own_key),
                                            clock_, std::nullopt);

  const base::Clock::time_point start = clock_.now();
  auto linked = transport::testing::run_in_clock_time(io_, clock_, link_to(connector, peer));
  ASSERT_TRUE(linked && *linked) << (linked ? (*linked).error().chain_text() : "hung");
  const transport::Connection peer_end = (*linked)->peer_end;

  // Nothing is sent on the link, so only an idle timer ends it.
  std::optional<base::Clock::duration> ended_after;
  for (auto passed = 0ms; passed < 2 * LINK_IDLE_TIMEOUT && !ended_after; passed += 100ms) {
    clock_.advance(100ms);
    settle();
    if (peer_end.close_reason()) {
      ended_after = clock_.now() - start;
    }
  }
  ASSERT_TRUE(ended_after);
  EXPECT_EQ(peer_end.close_reason()->kind, transport::CloseReason::Kind::IdleTimeout);
  EXPECT_GE(*ended_after, LINK_IDLE_TIMEOUT);
  EXPECT_LT(*ended_after, LINK_IDLE_TIMEOUT + 1s);

  linked.reset();
  transport::testing::run_in_clock_time(io_, clock_, close_both(node.endpoint, peer));
}

} // namespace
} // namespace quorvel::network
