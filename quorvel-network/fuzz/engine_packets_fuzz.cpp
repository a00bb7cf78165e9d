// Hands arbitrary bytes to the engine as a packet from the adapter and, through a peer's
// link, as a datagram from that peer: neither may crash, and what reaches the adapter is never
// larger than a packet the adapter takes.

#include "quorvel/network/engine/datagram_joiner.h"
#include "quorvel/network/engine/engine.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
using namespace quorvel;

// Every connect fails at once and no address is announced, so the engine under test never gets a
// link to a peer.
class NoConnector final : public network::PeerConnector {
public:
  boost::asio::awaitable<base::Result<std::shared_ptr<network::PeerConnection>>>
  connect(crypto::EndpointId) override {
    co_return base::Error("no connections here");
  }
  void offer_rules_exchange(const crypto::EndpointId&) override {}
  std::vector<base::IpAddress> announced_addresses(const crypto::EndpointId&) const override {
    return {};
  }
};

// The seed fills the whole id, so devices made with different seeds have different ids; device(2,
// 2, ...) has the address 100.96.16.2.
proto::Peer device(std::uint8_t seed, std::uint8_t host, proto::PortRanges ports) {
  crypto::EndpointId::Array id{};
  id.fill(seed);
  return proto::Peer{crypto::EndpointId(id), "device", base::Ipv4Address{{100, 96, 16, host}},
                     std::move(ports), false};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  base::ManualClock clock;
  // The gate below holds this same queue, so the loop at the end sees what was queued for the
  // adapter.
  auto outgoing = std::make_shared<ip::OutgoingQueue>(io.get_executor(), 64);
  network::Engine engine;
  engine.clock = &clock;
  engine.connector = std::make_shared<NoConnector>();
  proto::PeerMap map;
  map.ranges.v4 = base::Ipv4Address{{100, 96, 16, 0}};
  map.ranges.v6.octets = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  map.me = device(1, 1, {});
  map.peers = {device(2, 2, {{0, 65535}})};
  engine.map = map;
  engine.adapter.gate = std::make_shared<ip::PacketGate>();
  engine.adapter.gate->open = ip::PacketGate::Open{outgoing, true, map.ranges.v4, map.ranges.v4};
  // Nothing here runs `io`, so work the engine leaves on it stays pending and goes away with it.
  engine.tasks = std::make_shared<base::StopSource>(io.get_executor());
  engine.inbox = std::make_shared<network::EngineInbox>();

  const base::ByteView bytes(data, size);
  // The engine gets its own copy, because the same input is read again below as a datagram.
  network::route_adapter_packet(engine, base::Bytes(bytes.begin(), bytes.end()));

  network::PeerFlows flows;
  flows.own = network::device_addresses(map, map.me);
  flows.peer = network::device_addresses(map, map.peers.front());
  network::DatagramJoiner joiner;
  // The joiner is new in each run and takes one datagram, so input that makes no whole packet by
  // itself is not delivered.
  if (std::optional<base::ByteView> packet = joiner.take(bytes)) {
    network::deliver_peer_packet(base::Bytes(packet->begin(), packet->end()), flows, engine.adapter,
                                 clock.now());
  }
  // Each successful try_receive hands over one item, and an empty queue ends the loop. A packet of
  // 65535 bytes passes and one of 65536 aborts; items of other kinds are dropped unchecked.
  while (outgoing->try_receive([](boost::system::error_code, ip::OutgoingItem item) {
    if (const auto* packet = std::get_if<ip::Packet>(&item);
        packet != nullptr && packet->bytes.size() > 65535) {
      std::abort();
    }
  })) {
  }
  return 0;
}
