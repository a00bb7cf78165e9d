// The packet pump against a network service that the test speaks on a pipe of its own, one
// blocking call at a time, while the pump runs on a thread of its own: the adapter it asks
// for, the addresses it publishes while the link works, the adapter's packets routed and
// answered, and the end of the link.

#include "quorvel/agent/flows/forwarded_flow.h"
#include "quorvel/agent/packets/packet_pump.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"
#include "quorvel/ip/pipes/net_pipe_link.h"
#include "quorvel/ip/testing/packets.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/base/stop_request.h"
#include "quorvel/base/testing/temp_folder.h"

#include "../new_id.h"
#include "../stop_during_blocking_work.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <thread>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr auto HUNG = std::chrono::seconds(10);
constexpr std::uint8_t RESET = 0x04;

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + HUNG;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class PacketPumpTest : public ::testing::Test {
protected:
  PacketPumpTest() : work_(asio::make_work_guard(io_)), acceptor_(server_io_) {
    (void)trust_->set_trust_signed(SignedGrants{});
    acceptor_.open(local());
    acceptor_.bind(local::endpoint(pipe_.string()));
    acceptor_.listen();
  }

  ~PacketPumpTest() override {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::all); });
    work_.reset();
    for (int i = 0; i < 200 && !io_.stopped(); ++i) {
      asio::post(io_, [this] { clock_.advance(10s); });
      std::this_thread::sleep_for(10ms);
    }
    io_.stop();
    thread_.join();
  }

  void start() {
    PacketPumpSetup setup;
    setup.state = state_;
    setup.read_network = [this] {
      return network_;
    };
    setup.forwarder = forwarder_;
    setup.clock = &clock_;
    setup.net_pipe = pipe_;
    setup.listening_ports = {41641};
    setup.read_own_addresses = []() -> asio::awaitable<transport::TransportAddresses> {
      co_return transport::TransportAddresses{};
    };
    asio::co_spawn(io_, run_packet_pump(std::move(setup)),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }

  local::socket accept() {
    local::socket peer(server_io_);
    acceptor_.accept(peer);
    timeval limit{static_cast<time_t>(HUNG.count()), 0};
    setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return peer;
  }

  static Bytes read(local::socket& peer, std::size_t size) {
    Bytes out(size);
    boost::system::error_code error;
    asio::read(peer, asio::buffer(out), error);
    EXPECT_FALSE(error) << error.message();
    return out;
  }

  static ip::OutgoingItem read_frame(local::socket& peer) {
    const Bytes header = read(peer, 3);
    const Bytes body = read(peer, std::size_t{header[0]} << 8 | header[1]);
    if (header[2] == 0) {
      return ip::Packet{body};
    }
    return proto::decode<ip::NetRequest>(body).value();
  }

  static void write(local::socket& peer, const ip::LocalItem<ip::NetReply>& item) {
    Bytes out;
    ASSERT_TRUE(ip::write_local_frame<ip::NetReply>(out, item));
    asio::write(peer, asio::buffer(out));
  }

  std::vector<base::IpAddress> published() const { return own_addresses_->current().value; }

  base::ManualClock clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::cancellation_signal stop_;
  asio::io_context server_io_;
  local::acceptor acceptor_;
  base::testing::TempFolder folder_;
  std::filesystem::path pipe_ = folder_.path() / "quorvel-net";
  const crypto::EndpointId own_ = testing::new_id();
  std::optional<PrivateNetworkInfo> network_ =
      PrivateNetworkInfo{base::Ipv4Address{{198, 18, 16, 0}},
                         *base::IpAddress::parse("fd12:3456:789a::")->v6(), own_, 0x1ABC};
  std::shared_ptr<Trust> trust_ = new_trust({}, clock_);
  std::shared_ptr<Forwarder> forwarder_ = std::make_shared<Forwarder>(clock_);
  std::shared_ptr<base::WatchValue<std::vector<base::IpAddress>>> own_addresses_ =
      std::make_shared<base::WatchValue<std::vector<base::IpAddress>>>();
  std::shared_ptr<PacketState> state_ = std::make_shared<PacketState>(PacketState::Setup{
      trust_, nullptr, nullptr, clock_, io_.get_executor(), own_, own_addresses_, nullptr});
  std::thread thread_;
};

TEST_F(PacketPumpTest, AsksForTheNetworksAdapterAndPublishesTheAddressesWhileTheLinkWorks) {
  transport::testing::CapturedLog log("error,quorveld::packets=info");
  start();
  local::socket peer = accept();
  EXPECT_EQ(read(peer, 6), (Bytes{0x00, 0x03, 0x01, 0x00, 0x03, 0x00}));
  write(peer, ip::NetReply{ip::NetReply::Version{3}});

  const ip::OutgoingItem asked = read_frame(peer);
  const auto* request = std::get_if<ip::NetRequest>(&asked);
  ASSERT_TRUE(request);
  const auto* adapter = std::get_if<ip::NetRequest::Adapter>(&request->value);
  ASSERT_TRUE(adapter && adapter->plan);
  EXPECT_EQ(base::IpAddress(adapter->plan->ipv4_block), ip::testing::address("198.18.16.0"));
  // The number's low 12 bits: 0xA into the third octet, 0xBC the fourth.
  ASSERT_TRUE(adapter->plan->own_ipv4);
  EXPECT_EQ(base::IpAddress(*adapter->plan->own_ipv4), ip::testing::address("198.18.26.188"));
  const base::Ipv6Address own_v6 = proto::private_ipv6_address(
      proto::NetworkRanges{network_->ipv4_block, network_->ipv6_prefix}, own_);
  EXPECT_EQ(adapter->plan->own_ipv6, own_v6);
  // Nothing is published before the network service says that the adapter is up.
  EXPECT_TRUE(published().empty());

  ip::NetReply::Status status;
  status.ipv4_range = adapter->plan->ipv4_block;
  status.problems = {"first", "second", "third"};
  write(peer, ip::NetReply{status});
  ASSERT_TRUE(eventually([&] { return published().size() == 2; }));
  EXPECT_EQ(published(),
            (std::vector<base::IpAddress>{own_v6, ip::testing::address("198.18.26.188")}));
  EXPECT_EQ(log.lines_with("private network: ").size(), 3U);
  EXPECT_EQ(log.lines_with("private network: second").size(), 1U);
  const std::vector<proto::Subnet> own_networks = forwarder_->own_networks();
  EXPECT_NE(std::ranges::find(own_networks, proto::Subnet{ip::testing::address("198.18.16.0"), 20}),
            own_networks.end());

  // A connection of this computer to nobody's address is reset by the pump.
  write(peer, ip::Packet{ip::testing::tcp_packet("198.18.26.188", 40000, "198.18.16.77", 80)});
  const ip::OutgoingItem answer = read_frame(peer);
  const auto* reset = std::get_if<ip::Packet>(&answer);
  ASSERT_TRUE(reset);
  ASSERT_GE(reset->bytes.size(), 40U);
  EXPECT_NE(reset->bytes[33] & RESET, 0);

  // The network service goes: the addresses are taken back and the sink with them.
  peer.close();
  ASSERT_TRUE(eventually([&] { return published().empty(); }));
  EXPECT_FALSE(state_->has_packet_sink());
  EXPECT_EQ(log.lines_with("private network: the network service stopped: early eof").size(), 1U);
}

TEST_F(PacketPumpTest, WithoutSignedRulesItAsksForNoAdapter) {
  network_.reset();
  start();
  // The link connects only while an adapter is wanted: nothing comes to the pipe.
  asio::post(io_, [] {});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(state_->network());
  EXPECT_TRUE(published().empty());
}

// The pump's refresh of the public addresses, stopped while it reads them: the node's endpoint
// answers on its own strand, a hop that takes no stop, so the refresh learns of it only after
// the read. It ends then, without an exception that would end the pump as a failure.
TEST(PublicAddressRefresh, AStopWhileTheAddressesAreReadEndsItQuietly) {
  asio::io_context io;
  asio::thread_pool endpoint_strand(1);
  base::ManualClock clock;
  auto forwarder = std::make_shared<Forwarder>(clock);
  ReadOwnAddresses read = [&endpoint_strand]() -> asio::awaitable<transport::TransportAddresses> {
    auto current = [] {
      return transport::TransportAddresses{};
    };
    co_return co_await base::run_blocking(endpoint_strand, std::move(current));
  };
  auto refreshing = [](std::shared_ptr<Forwarder> forwarder, base::Clock& clock,
                       ReadOwnAddresses read) -> asio::awaitable<base::Result<void>> {
    co_await refresh_public_addresses(std::move(forwarder), clock, std::move(read));
    co_return base::stop_requested_error();
  };
  const testing::StoppedTask stopped = testing::stop_during_blocking_work(
      io, endpoint_strand, 1, refreshing(forwarder, clock, std::move(read)));
  testing::expect_a_quiet_stop(stopped);
}

} // namespace
} // namespace quorvel::agent
