// Packets per second through `route_adapter_packet` to a linked peer, in process: each packet
// is parsed, checked against the peer's ports and its live conversation, encoded as a datagram
// and handed to a connection that takes it without sending it anywhere.

#include "quorvel/network/engine/engine.h"

#include "quorvel/ip/pipes/datagram_halves.h"
#include "quorvel/ip/testing/packets.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>

namespace quorvel::network {
namespace {

class SinkConnection final : public PeerConnection {
public:
  std::size_t max_datagram_size() const override { return 1400; }
  void send_datagram(base::Bytes datagram) override { bytes += datagram.size(); }
  boost::asio::awaitable<std::variant<std::vector<base::Bytes>, LinkEnd>>
  read_datagrams() override {
    co_return LinkEnd{};
  }
  void close(std::uint64_t, std::string_view) override {}
  boost::asio::awaitable<std::vector<base::IpAddress>> direct_path_addresses() override {
    co_return std::vector<base::IpAddress>{};
  }
  std::uint64_t bytes = 0;
};

crypto::EndpointId new_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

void BM_RouteAdapterPacketToALinkedPeer(benchmark::State& state) {
  using namespace ip::testing;
  boost::asio::io_context io;
  base::ManualClock clock;
  Engine engine;
  engine.clock = &clock;
  proto::PeerMap map;
  map.ranges.v4 = *address("100.96.16.0").v4();
  map.ranges.v6 = *address("fd7a:115c:a1e0::").v6();
  const crypto::EndpointId peer = new_id();
  map.me = proto::Peer{new_id(), "laptop", *address("100.96.16.1").v4(), {}, false};
  map.peers = {proto::Peer{peer, "alpha", *address("100.96.16.2").v4(), {{1, 65535}}, false}};
  engine.self = map.me.id;
  engine.map = map;
  engine.adapter.gate = std::make_shared<ip::PacketGate>();
  engine.tasks = std::make_shared<base::StopSource>(io.get_executor());
  engine.inbox = std::make_shared<EngineInbox>();
  const base::Bytes packet = tcp_packet("100.96.16.1", 4000, "100.96.16.2", 443, 0x10);
  route_adapter_packet(engine, packet);
  auto sink = std::make_shared<SinkConnection>();
  engine.peers.at(peer).state = LinkUp{std::make_shared<Link>(sink)};
  for (auto _ : state) {
    // Each packet in a buffer of its own, as the pipe's reader gives them.
    base::Bytes read = ip::packet_buffer(packet.size());
    std::copy(packet.begin(), packet.end(), read.begin());
    route_adapter_packet(engine, std::move(read));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(sink->bytes);
}
BENCHMARK(BM_RouteAdapterPacketToALinkedPeer);

} // namespace
} // namespace quorvel::network
