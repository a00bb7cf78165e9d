#include "quorvel/net/network/packets/client_packets.h"

#include "quorvel/net/network/packets/adapter_pump.h"

#include "packet_views.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace testing;
using ip::testing::echo_packet;
using ip::testing::tcp_packet;
using ip::testing::udp_packet;
using ip::testing::unreachable_packet;

TEST(AdmitInboundPacket, LetsInThePrivateNetworkAndAnswersToFlowsThisComputerOpened) {
  const base::Bytes udp_out = udp_packet(OWN_V4, 5000, "10.1.2.3", 53);
  const base::Bytes internet_out = udp_packet(OWN_V4, 5000, "93.184.216.34", 53);
  struct Case {
    std::string name;
    base::Bytes packet;
    bool admitted;
    std::optional<base::Bytes> sent_before = std::nullopt; // through the pump's flow noting
    bool exit_is_own = false;
    bool has_ipv4 = true;
  };
  const std::vector<Case> cases = {
      {"a peer over IPv6", udp_packet("fd12:3456:789a::9", 53, OWN_V6, 5000), true},
      {"a peer over IPv4", tcp_packet("198.18.31.1", 22, OWN_V4, 40000), true},
      {"a peer's echo request", echo_packet("198.18.16.9", OWN_V4, 4), true},
      {"for another address of the network", udp_packet("198.18.16.9", 53, "198.18.16.8", 5000),
       false},
      {"for the IPv4 address of a view without one", udp_packet("198.18.16.9", 53, OWN_V4, 5000),
       false, std::nullopt, false, false},
      {"from its own address", udp_packet(OWN_V6, 53, OWN_V6, 5000), false},
      {"a routed network without a flow", udp_packet("10.1.2.3", 53, OWN_V4, 5000), false},
      {"a routed network answering a flow", udp_packet("10.1.2.3", 53, OWN_V4, 5000), true,
       udp_out},
      {"a routed network from another port", udp_packet("10.1.2.3", 54, OWN_V4, 5000), false,
       udp_out},
      {"an echo request from a host with a live flow", echo_packet("10.1.2.3", OWN_V4, 9), false,
       echo_packet(OWN_V4, "10.1.2.3", 9)},
      {"the echo reply", echo_packet("10.1.2.3", OWN_V4, 9, false), true,
       echo_packet(OWN_V4, "10.1.2.3", 9)},
      {"an error from where the flow went", unreachable_packet("10.1.2.3", OWN_V4, udp_out), true,
       udp_out},
      {"an error from elsewhere", unreachable_packet("10.1.9.9", OWN_V4, udp_out), false, udp_out},
      {"the internet answering through the exit", udp_packet("93.184.216.34", 53, OWN_V4, 5000),
       true, internet_out, true},
      {"the internet without the exit", udp_packet("93.184.216.34", 53, OWN_V4, 5000), false,
       std::nullopt, false},
      {"an echo request from the internet", echo_packet("93.184.216.34", OWN_V4, 9), false,
       echo_packet(OWN_V4, "93.184.216.34", 9), true},
  };
  base::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallerView view = network_view(1, c.has_ipv4);
    view.exit_is_own = c.exit_is_own;
    if (c.sent_before) {
      // The exit counts for noting, so the flow of a case without the exit is noted too.
      CallerView noting = view;
      noting.exit_is_own = true;
      track_outbound_packet(noting, *ip::classify_packet(*c.sent_before), clock);
    }
    std::optional<ip::PacketFlow> flow = ip::classify_packet(c.packet);
    ASSERT_TRUE(flow);
    EXPECT_EQ(admit_inbound_packet(view, *flow, clock.now()), c.admitted);
  }
}

TEST(AdmitInboundPacket, AnAnswerMarksItsFlowAnsweredSoItLivesADay) {
  base::ManualClock clock;
  CallerView view = network_view(1);
  const base::Bytes out = tcp_packet(OWN_V4, 40000, "10.1.2.3", 443);
  track_outbound_packet(view, *ip::classify_packet(out), clock);
  clock.advance(std::chrono::seconds(119));
  ASSERT_TRUE(admit_inbound_packet(
      view, *ip::classify_packet(tcp_packet("10.1.2.3", 443, OWN_V4, 40000, 0x12)), clock.now()));
  clock.advance(std::chrono::hours(23));
  EXPECT_TRUE(admit_inbound_packet(
      view, *ip::classify_packet(tcp_packet("10.1.2.3", 443, OWN_V4, 40000, 0x10)), clock.now()));
}

// An adapter that notes what it was given, with or without waiting. It has room for `room`
// packets, then none, and refuses `refused` as the system refuses a packet it cannot take.
struct NotingAdapter final : AdapterHandle {
  base::Result<std::size_t> send_now(std::span<const base::ByteView> packets) override {
    std::size_t taken = 0;
    for (base::ByteView packet : packets) {
      if (refused && std::ranges::equal(packet, *refused)) {
        if (taken == 0) {
          return base::Error("refused");
        }
        break;
      }
      if (room == 0) {
        break;
      }
      --room;
      now.emplace_back(packet.begin(), packet.end());
      ++taken;
    }
    return taken;
  }
  asio::awaitable<base::Result<void>> send(std::span<const base::ByteView> packets) override {
    for (base::ByteView packet : packets) {
      waited.emplace_back(packet.begin(), packet.end());
    }
    co_return base::ok();
  }
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t>) override {
    co_return base::Error("not read here");
  }
  std::size_t room = 1000;
  std::optional<base::Bytes> refused;
  std::vector<base::Bytes> now;
  std::vector<base::Bytes> waited;
};

TEST(ClientPackets, WritesWhatItAdmitsWaitingOnlyWhenTheAdapterHasNoRoom) {
  asio::io_context io;
  base::ManualClock clock;
  auto shared = std::make_shared<SharedAdapterState>();
  auto adapter = std::make_shared<NotingAdapter>();
  ClientPackets packets(shared, clock);
  auto deliver = [&](CallerNumber caller, std::vector<base::Bytes> batch) {
    asio::co_spawn(io, packets.deliver(caller, std::move(batch)), asio::detached);
    io.restart();
    io.run();
  };
  const base::Bytes peer = udp_packet("fd12:3456:789a::9", 53, OWN_V6, 5000);
  const base::Bytes other = udp_packet("fd12:3456:789a::9", 54, OWN_V6, 5000);
  const base::Bytes third = udp_packet("fd12:3456:789a::9", 55, OWN_V6, 5000);

  deliver(1, {peer}); // no view yet
  shared->views.push_back(network_view(1));
  deliver(1, {peer}); // no adapter
  shared->adapter = adapter;
  deliver(2, {peer});                                     // another caller's view
  deliver(1, {udp_packet("10.1.2.3", 53, OWN_V4, 5000)}); // not an answer
  deliver(1, {base::Bytes{0x45, 0x00, 0x00}});            // no packet at all
  EXPECT_TRUE(adapter->now.empty());
  // What is not admitted leaves the others of its batch, in order.
  deliver(1, {peer, udp_packet("10.1.2.3", 53, OWN_V4, 5000), other});
  EXPECT_EQ(adapter->now, (std::vector<base::Bytes>{peer, other}));
  // Room for one: the rest wait together.
  adapter->now.clear();
  adapter->room = 1;
  deliver(1, {peer, other, third});
  EXPECT_EQ(adapter->now, (std::vector<base::Bytes>{peer}));
  EXPECT_EQ(adapter->waited, (std::vector<base::Bytes>{other, third}));
  // A refused packet is dropped alone, the ones after it still written.
  adapter->now.clear();
  adapter->waited.clear();
  adapter->room = 1000;
  adapter->refused = other;
  deliver(1, {peer, other, third});
  EXPECT_EQ(adapter->now, (std::vector<base::Bytes>{peer, third}));
  EXPECT_TRUE(adapter->waited.empty());
}

} // namespace
} // namespace quorvel::net
