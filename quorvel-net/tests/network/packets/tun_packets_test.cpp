// Both halves of the packet path over a real TUN device, in a network namespace of the test's
// own: what the system sends into the adapter reaches the caller's outbox, and what the caller
// sends enters the system when it is admitted.

#include "quorvel/net/network/packets/adapter_pump.h"
#include "quorvel/net/network/packets/client_packets.h"
#include "quorvel/net/network/packets/tun_adapter_handle.h"

#include "packet_views.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/internet_checksum.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

int bound_udp_socket(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_to(int fd, const char* address, std::uint16_t port, const std::string& payload) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &peer.sin_addr);
  EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(payload.size()));
}

std::string received(int fd) {
  char buffer[256] = {};
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

// An IPv4 UDP packet the system takes: a correct header checksum, no UDP checksum.
base::Bytes inbound_udp(std::string_view source, std::uint16_t source_port,
                        std::string_view destination, std::uint16_t destination_port,
                        std::string_view payload) {
  base::Bytes udp = ip::testing::udp_datagram(source_port, destination_port);
  udp.insert(udp.end(), payload.begin(), payload.end());
  udp[4] = static_cast<std::uint8_t>(udp.size() >> 8);
  udp[5] = static_cast<std::uint8_t>(udp.size());
  base::Bytes packet = ip::testing::ipv4_packet(17, source, destination, udp);
  const std::uint16_t sum = base::internet_checksum(base::ByteView(packet).first(20));
  packet[10] = static_cast<std::uint8_t>(sum >> 8);
  packet[11] = static_cast<std::uint8_t>(sum);
  return packet;
}

// The UDP payloads of the IPv4 packets in the outbox, waiting up to a second for `count`.
std::vector<std::string> pumped_payloads(OutboxChannel& outbox, std::size_t count) {
  std::vector<std::string> payloads;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (payloads.size() < count && std::chrono::steady_clock::now() < until) {
    for (const base::Bytes& packet : queued_packets(outbox)) {
      if (packet.size() > 28 && packet[0] == 0x45 && packet[9] == 17) {
        payloads.emplace_back(packet.begin() + 28, packet.end());
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return payloads;
}

TEST(TunPackets, CarryTheCallersPacketsBothWaysAndALongOneStopsNothing) {
  struct Seen {
    std::string failure;
    std::vector<std::string> out;
    std::vector<std::string> after_jumbo;
    std::string from_peer;
    std::string from_subnet;
    bool adapter_stopped = false;
  } seen;
  auto skipped = sys::testing::in_new_network_namespace([&seen] {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto opened = sys::TunAdapter::open(io.get_executor());
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    ASSERT_TRUE(sys::testing::run_here("ip addr add 198.18.16.7/20 dev quorvel"));
    ASSERT_TRUE(sys::testing::run_here("ip route add 10.1.0.0/16 dev quorvel"));
    std::thread runner([&io] { io.run(); });

    auto shared = std::make_shared<SharedAdapterState>();
    CallerOutbox outbox = make_caller_outbox(io.get_executor());
    CallerView view = network_view(1);
    view.outbox = outbox.sender;
    shared->views.push_back(view);
    std::shared_ptr<AdapterHandle> adapter = tun_adapter_handle(opened->adapter);
    shared->adapter = adapter;
    OwnerInbox inbox;
    base::SystemClock& clock = base::SystemClock::instance();
    AdapterPumps pumps(io.get_executor(), inbox, clock);
    std::unique_ptr<RunningPump> pump = pumps.start(shared, adapter, 1);
    ClientPackets packets(shared, clock);
    auto deliver = [&](base::Bytes packet) {
      std::vector<base::Bytes> batch;
      batch.push_back(std::move(packet));
      asio::co_spawn(io, packets.deliver(1, std::move(batch)), asio::use_future).get();
    };

    const int socket = bound_udp_socket(OWN_V4, 5000);
    send_to(socket, "198.18.16.9", 4000, "ping");
    seen.out = pumped_payloads(*outbox.channel, 1);

    // A packet the private network cannot carry, sent by any program, is dropped alone.
    EXPECT_TRUE(sys::testing::run_here("ip link set quorvel mtu 9000"));
    send_to(socket, "198.18.16.9", 4000, std::string(8000, 'j'));
    send_to(socket, "198.18.16.9", 4000, "after");
    seen.after_jumbo = pumped_payloads(*outbox.channel, 1);

    deliver(inbound_udp("198.18.16.9", 4000, OWN_V4, 5000, "pong"));
    seen.from_peer = received(socket);

    // From a subnet: only as the answer to what this computer sent there.
    deliver(inbound_udp("10.1.2.3", 53, OWN_V4, 5000, "early"));
    send_to(socket, "10.1.2.3", 53, "query");
    (void)pumped_payloads(*outbox.channel, 1);
    deliver(inbound_udp("10.1.2.3", 53, OWN_V4, 5000, "answer"));
    seen.from_subnet = received(socket);
    ::close(socket);

    pump->stop();
    while (std::optional<OwnerMessage> message = inbox.try_receive()) {
      seen.adapter_stopped |= std::holds_alternative<OwnerMessage::AdapterStopped>(message->value);
    }
    work.reset();
    shared->adapter.reset();
    io.stop();
    runner.join();
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.out, (std::vector<std::string>{"ping"}));
  EXPECT_EQ(seen.after_jumbo, (std::vector<std::string>{"after"}));
  EXPECT_EQ(seen.from_peer, "pong");
  EXPECT_EQ(seen.from_subnet, "answer");
  EXPECT_FALSE(seen.adapter_stopped);
}

} // namespace
} // namespace quorvel::net
