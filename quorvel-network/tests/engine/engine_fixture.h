#pragma once
// An engine without a main loop, over a scripted connector, a manual clock and an adapter link
// whose packets the test reads: the test hands packets and events in and looks at what came
// out.

#include "quorvel/network/engine/engine.h"

#include "quorvel/ip/pipes/net_pipe_link.h"
#include "quorvel/ip/testing/packets.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::network::testing {

namespace asio = boost::asio;

crypto::EndpointId new_endpoint_id();

class FakeConnection final : public PeerConnection {
public:
  explicit FakeConnection(asio::any_io_executor executor, std::size_t largest = 1400)
      : largest(largest), inbox_(executor, 64) {}

  std::size_t max_datagram_size() const override { return largest; }
  void send_datagram(base::Bytes datagram) override { sent.push_back(std::move(datagram)); }
  // A run lands in `sent` as its datagrams would, its length in `runs`.
  void send_whole_packets(std::span<const base::Bytes> packets) override {
    runs.push_back(packets.size());
    PeerConnection::send_whole_packets(packets);
  }
  asio::awaitable<std::variant<std::vector<base::Bytes>, LinkEnd>> read_datagrams() override;
  void close(std::uint64_t code, std::string_view reason) override;
  asio::awaitable<std::vector<base::IpAddress>> direct_path_addresses() override {
    co_return paths;
  }

  // What the peer sends, and how the peer ends the connection.
  void receive(base::Bytes datagram);
  void end(LinkEnd end);

  std::size_t largest;
  std::vector<base::Bytes> sent;
  std::vector<std::size_t> runs;
  std::optional<std::pair<std::uint64_t, std::string>> closed;
  std::vector<base::IpAddress> paths;

private:
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              std::variant<base::Bytes, LinkEnd>)>
      inbox_;
};

// Each peer connects, fails or never answers, as the test sets it; connects by default.
class FakeConnector final : public PeerConnector {
public:
  enum class Plan { Connect, Fail, Refuse, Hang };
  FakeConnector(asio::any_io_executor executor, base::Clock& clock)
      : executor_(std::move(executor)), clock_(clock) {}

  asio::awaitable<base::Result<std::shared_ptr<PeerConnection>>>
  connect(crypto::EndpointId peer) override;
  void offer_rules_exchange(const crypto::EndpointId& peer) override { offered.push_back(peer); }
  std::vector<base::IpAddress> announced_addresses(const crypto::EndpointId& peer) const override {
    auto found = announced.find(peer);
    return found == announced.end() ? std::vector<base::IpAddress>{} : found->second;
  }

  std::map<crypto::EndpointId, Plan> plans;
  // What the network's map tells of each peer's direct addresses.
  std::map<crypto::EndpointId, std::vector<base::IpAddress>> announced;
  std::vector<crypto::EndpointId> asked;
  std::vector<crypto::EndpointId> offered;
  std::map<crypto::EndpointId, std::shared_ptr<FakeConnection>> made;

private:
  asio::any_io_executor executor_;
  base::Clock& clock_;
};

// The pool for a resolver's blocking work; a fixture that gives the engine a resolver derives
// from it first, so that the pool is made before the engine and gone after it.
struct BlockingPool {
  asio::thread_pool blocking{1};
};

struct EngineFixture {
  EngineFixture();
  ~EngineFixture();

  // Runs what is ready and hands every event to the engine, until nothing is left.
  void settle();
  // The packets that went to the adapter since the last call.
  std::vector<base::Bytes> to_adapter();
  void route(base::Bytes packet) {
    route_adapter_packet(engine, std::move(packet));
    settle();
  }
  PeerEntry& entry(const crypto::EndpointId& id) { return engine.peers.at(id); }

  // 100.96.16.0/20 and fd7a:115c:a1e0::/48; this device .1, A .2 (port 22 and 53), B .3 (no
  // ports), machines M1 .10 and M2 .11 without ports.
  static constexpr const char* ME = "100.96.16.1";
  static constexpr const char* A_V4 = "100.96.16.2";
  static constexpr const char* B_V4 = "100.96.16.3";
  static constexpr const char* M1_V4 = "100.96.16.10";
  static constexpr const char* RESOLVER_V4 = "100.96.31.254";

  // The clock outlives the context, whose pending waits it holds.
  base::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeConnector> connector;
  crypto::EndpointId me = new_endpoint_id();
  crypto::EndpointId a = new_endpoint_id();
  crypto::EndpointId b = new_endpoint_id();
  crypto::EndpointId m1 = new_endpoint_id();
  crypto::EndpointId m2 = new_endpoint_id();
  proto::PeerMap map;
  std::shared_ptr<ip::OutgoingQueue> outgoing;
  std::shared_ptr<base::WatchValue<SubnetsChoice>> subnet_switch;
  std::shared_ptr<base::WatchValue<ExitSettings>> exit_setting;
  std::shared_ptr<RelayAddressesWatch> relay_addresses;
  std::shared_ptr<base::WatchValue<RulesView>> rules_view;
  Engine engine;

  std::string v6_of(const crypto::EndpointId& id) const;
};

} // namespace quorvel::network::testing
