#pragma once
// This machine's side of forwarded flows in a namespace of its own, joined to a lan namespace
// with TCP and UDP echo servers on port 7000, a quicker UDP echo on 7003, and a
// port, 7002, whose segments and datagrams the lan drops.

#include "quorvel/agent/flows/forwarded_flow.h"

#include "quorvel/sys/tun_adapter.h"

#include "quorvel/ip/packets/packet_building.h"

#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/run.h"

#include "../new_id.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IpAddress;
using base::SocketAddress;

inline SocketAddress at(std::string_view ip, std::uint16_t port) {
  return {IpAddress::parse(ip).value(), port, 0};
}

inline const SocketAddress PEER = at("100.64.17.5", 40000);
inline const SocketAddress LAN_ECHO = at("10.61.0.2", 7000);
inline const SocketAddress LAN_CLOSED = at("10.61.0.2", 7001);
inline const SocketAddress LAN_SILENT = at("10.61.0.2", 7002);
// Echoes every datagram, one for one, at once.
inline const SocketAddress LAN_QUICK_ECHO = at("10.61.0.2", 7003);
inline const SocketAddress MACHINE_DNS = at("198.19.16.1", 53);
inline constexpr std::size_t ROOMY_LINK = 64 * FLOW_DATAGRAM_BYTES;

// The packets a flow sends its peer.
class RecordingLink final : public FlowPeerLink {
public:
  void send_packet(base::ByteView packet) override {
    const std::lock_guard lock(mu_);
    sent_.emplace_back(packet.begin(), packet.end());
  }
  std::optional<std::size_t> free_datagram_space() const override { return ROOMY_LINK; }
  std::vector<base::Bytes> sent() const {
    const std::lock_guard lock(mu_);
    return sent_;
  }

private:
  mutable std::mutex mu_;
  std::vector<base::Bytes> sent_;
};

// A peer's computer: the packets of the flows go into its TUN, where its own TCP takes them.
class TunLink final : public FlowPeerLink {
public:
  explicit TunLink(std::shared_ptr<sys::TunAdapter> tun) : tun_(std::move(tun)) {}
  void send_packet(base::ByteView packet) override { (void)tun_->try_write_packet(packet); }
  std::optional<std::size_t> free_datagram_space() const override { return ROOMY_LINK; }

private:
  std::shared_ptr<sys::TunAdapter> tun_;
};

// The ICMPv4 type and code of a refusal, or of none.
inline std::optional<std::pair<int, int>> icmp_of(const base::Bytes& packet) {
  if (packet.size() < 28 || packet[0] != 0x45 || packet[9] != ip::PROTOCOL_ICMP) {
    return std::nullopt;
  }
  return std::pair<int, int>{packet[20], packet[21]};
}

// Sends every datagram that port 7003 of the lan takes back to where it came from, one for one.
inline constexpr const char* UDP_ECHO_SCRIPT =
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)\n"
    "s.bind(('10.61.0.2', 7003))\n"
    "while True:\n"
    "    data, peer = s.recvfrom(65536)\n"
    "    s.sendto(data, peer)\n";

// This machine's side in a namespace of its own, made before anything binds; the lan is a
// second namespace joined to it by a veth pair, with TCP and UDP echo servers on 7000.
class FlowsTest : public ::testing::Test {
protected:
  FlowsTest() : lan_("qvflan" + std::to_string(::getpid())) {
    if (!home_.available()) {
      unavailable_ = home_.unavailable_reason();
      return;
    }
    const std::string setup =
        "ip netns add " + lan_ + " && ip link add qvf0 type veth peer name qvf1 netns " + lan_ +
        " && ip addr add 10.61.0.1/24 dev qvf0 && ip link set qvf0 up && ip netns exec " + lan_ +
        " sh -c 'ip link set lo up && ip addr add 10.61.0.2/24 dev qvf1 && ip link set qvf1 up' "
        "&& (ip netns exec " +
        lan_ +
        " socat TCP-LISTEN:7000,fork,reuseaddr EXEC:cat >/dev/null 2>&1 &) && (ip netns exec " +
        lan_ + " socat UDP-RECVFROM:7000,fork EXEC:cat >/dev/null 2>&1 &) && (ip netns exec " +
        lan_ + " python3 -c \"" + UDP_ECHO_SCRIPT + "\" >/dev/null 2>&1 &) && ip netns exec " +
        lan_ +
        " nft 'add table inet silent; add chain inet silent in { type filter hook input priority "
        "0; }; add rule inet silent in tcp dport 7002 drop; add rule inet silent in udp dport 7002 "
        "drop'";
    if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
      unavailable_ = "cannot make the lan namespace with iproute2 and socat";
      return;
    }
    for (int i = 0; i < 100; ++i) {
      if (std::system(("ip netns exec " + lan_ + " ss -lnu | grep -q :7003").c_str()) == 0 &&
          std::system(("ip netns exec " + lan_ + " ss -ltn | grep -q :7000").c_str()) == 0) {
        std::this_thread::sleep_for(100ms);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    unavailable_ = "the echo servers of the lan did not start";
  }
  ~FlowsTest() override {
    // Only the test's own programs run in its lan.
    (void)std::system(("ip netns pids " + lan_ + " 2>/dev/null | xargs -r kill; ip netns del " +
                       lan_ + " >/dev/null 2>&1")
                          .c_str());
  }

  void SetUp() override {
    if (!unavailable_.empty()) {
      GTEST_SKIP() << unavailable_;
    }
    (void)trust_->set_trust_signed(SignedGrants{});
    allow_lan();
  }

  void TearDown() override {
    // Flows still carrying end once nobody may reach the lan or the exit, before their loop goes.
    behind_.clear();
    (void)trust_->set_trust_behind(behind_);
    (void)trust_->set_trust_exit_users({});
    (void)transport::testing::drain(io_, std::chrono::milliseconds(500));
  }

  void allow_lan() { allow_lan_for(peer_); }

  // Adds `peer` to those that may reach the lan.
  void allow_lan_for(const crypto::EndpointId& peer) {
    BehindGrant grant;
    grant.networks = {{IpAddress::parse("10.61.0.0").value(), 24}};
    behind_[peer] = std::make_shared<const BehindGrant>(grant);
    (void)trust_->set_trust_behind(behind_);
  }

  // TCP's bytes are copied on `copying`; none: on the test's loop.
  std::shared_ptr<Flows> flows(std::shared_ptr<KernelTcp> kernel = nullptr,
                               asio::any_io_executor copying = {}) {
    return std::make_shared<Flows>(io_.get_executor(),
                                   Flows::Setup{trust_, std::make_shared<Forwarder>(clock_), clock_,
                                                pool_.get_executor(), std::move(kernel),
                                                [this] {
                                                  ++dns_lookups_;
                                                  return dns_server_;
                                                },
                                                std::move(copying)});
  }

public:
  ForwardedFlow udp_flow(std::shared_ptr<Flows> shared, SocketAddress to, std::string_view data) {
    ForwardedFlow flow;
    flow.flows = std::move(shared);
    flow.transport = FlowTransport::Udp;
    flow.first_packet = ip::build_udp_packet(PEER, to, base::to_bytes(data)).value();
    flow.packets = std::make_shared<FlowPackets>(io_.get_executor(), 256);
    flow.link = link_;
    flow.traffic = traffic_;
    flow.peer = peer_;
    flow.source = PEER;
    flow.destination = to;
    return flow;
  }

protected:
  // Waits on the event loop until `done` or 10 s pass.
  bool run_until(const std::function<bool()>& done) {
    return transport::testing::run(io_,
                                   [&]() -> asio::awaitable<bool> {
                                     asio::steady_timer pause(io_);
                                     for (int i = 0; i < 1000 && !done(); ++i) {
                                       pause.expires_after(10ms);
                                       co_await pause.async_wait(
                                           asio::as_tuple(asio::use_awaitable));
                                     }
                                     co_return done();
                                   }())
        .value_or(false);
  }

  transport::testing::ThreadNamespace home_;
  std::string lan_;
  std::string unavailable_;
  // Before the event loop, whose waits on it go with it.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  crypto::EndpointId peer_ = new_id();
  std::shared_ptr<Trust> trust_ = std::make_shared<Trust>(TrustedPeers{}, clock_);
  BehindGrants behind_;
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::shared_ptr<FlowTraffic> traffic_ = std::make_shared<FlowTraffic>();
  std::optional<SocketAddress> dns_server_;
  std::atomic<int> dns_lookups_{0};
};

} // namespace quorvel::agent::testing
