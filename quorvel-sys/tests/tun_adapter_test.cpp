/*
 * Opens real TUN adapters inside namespaces of their own, so that the machine's network and mounts
 * stay as they are. The first test sends a datagram from the system into the adapter, writes one
 * from the adapter into the system, then checks that the device name is exclusive and goes away
 * with the adapter. What it finds is gathered in `seen` and compared after the namespace is left.
 * The second test hides the device node in a child process and reads the verdict from its exit
 * status.
 */
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/sys/testing/network_namespace.h"

#include "quorvel/base/internet_checksum.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>

namespace quorvel::sys {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives the first line without its newline, or an empty text when the file cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Port 0 lets the system choose. The five-second receive limit turns a lost packet into a failed
// check instead of a hang. The caller closes the socket.
int udp_socket(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// An IPv4 UDP packet from 10.77.0.2:4000 to 10.77.0.1:5000 (no UDP checksum, which IPv4 allows).
std::vector<std::uint8_t> udp_packet_in(std::string_view payload) {
  // 20 bytes of IPv4 header and 8 of UDP come before the payload, so "pong" makes a packet of 32.
  std::vector<std::uint8_t> packet(28 + payload.size());
  const auto total = static_cast<std::uint16_t>(packet.size());
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  packet[0] = 0x45;
  packet[2] = total >> 8;
  packet[3] = total & 0xff;
  packet[8] = 64;
  packet[9] = 17;
  const std::array<std::uint8_t, 8> addresses{10, 77, 0, 2, 10, 77, 0, 1};
  std::copy(addresses.begin(), addresses.end(), packet.begin() + 12);
  // Computed while bytes 10 and 11 are still zero, as the checksum covers its own field; any
  // header change after this would make it wrong.
  const std::uint16_t sum = base::internet_checksum(base::ByteView(packet).first(20));
  packet[10] = static_cast<std::uint8_t>(sum >> 8);
  packet[11] = static_cast<std::uint8_t>(sum & 0xff);
  const std::uint16_t udp_length = static_cast<std::uint16_t>(8 + payload.size());
  // Ports go high byte first: 4000 is 15 and 160, 5000 is 19 and 136.
  packet[20] = 4000 >> 8;
  packet[21] = 4000 & 0xff;
  packet[22] = 5000 >> 8;
  packet[23] = 5000 & 0xff;
  packet[24] = udp_length >> 8;
  packet[25] = udp_length & 0xff;
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  return packet;
}

TEST(TunAdapter, IsUpWithItsMtuAndCarriesPacketsBothWays) {
  struct Seen {
    std::string failure;
    nlohmann::json link;
    std::string accept_dad;
    std::vector<std::uint8_t> read;
    std::string received;
    bool second_refused = false;
    std::string second_refusal;
    bool gone_after = false;
  } seen;
  auto skipped = testing::in_new_network_namespace([&seen] {
    asio::io_context io;
    auto opened = TunAdapter::open(io.get_executor());
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    std::shared_ptr<TunAdapter> adapter = opened->adapter;
    EXPECT_TRUE(opened->duplicate_detection_off)
        << opened->duplicate_detection_off.error().chain_text();
    seen.link = testing::json_output("ip -j link show quorvel");
    seen.accept_dad = read_file("/proc/sys/net/ipv6/conf/quorvel/accept_dad");
    // Both UDP sockets below bind to this address, so it has to be on the device first.
    ASSERT_TRUE(testing::run_here("ip addr add 10.77.0.1/24 dev quorvel"));

    // Out of the system into the adapter.
    const int sender = udp_socket("10.77.0.1", 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4000);
    ::inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
    ASSERT_EQ(::sendto(sender, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
              4);
    // The coroutine reaches its captures through this closure, so the closure has to outlive the
    // run of the io_context below.
    auto read_until_ping = [&]() -> asio::awaitable<base::Result<void>> {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto got = co_await adapter->read_packet(buffer);
        if (!got) {
          co_return std::move(got.error());
        }
        // Skip what the system sends by itself (IPv6 solicitations, for one).
        if (*got == 32 && buffer[0] == 0x45 && buffer[9] == 17) {
          seen.read.assign(buffer.begin(), buffer.begin() + 32);
          co_return base::ok();
        }
      }
    };
    base::spawn(io.get_executor(), "read", read_until_ping(),
                [](base::Result<void> read) { EXPECT_TRUE(read) << read.error().chain_text(); });
    // Returns as soon as the read has finished; ten seconds is only the upper limit.
    io.run_for(10s);
    ::close(sender);

    // Out of the adapter into the system.
    const int receiver = udp_socket("10.77.0.1", 5000);
    auto wrote = adapter->try_write_packet(udp_packet_in("pong"));
    EXPECT_TRUE(wrote && *wrote);
    char buffer[16] = {};
    const ssize_t got = ::recv(receiver, buffer, sizeof buffer, 0);
    seen.received = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    ::close(receiver);

    // The name is this adapter's while it lives.
    auto second = TunAdapter::open(io.get_executor());
    seen.second_refused = !second;
    if (!second) {
      seen.second_refusal = second.error().chain_text();
    }
    // Two shared pointers own the adapter, this one and the one in `opened`; the device goes only
    // when both are released.
    adapter.reset();
    opened->adapter.reset();
    seen.gone_after = !testing::run_here("ip link show quorvel");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  ASSERT_TRUE(seen.link.is_array() && seen.link.size() == 1) << seen.link.dump();
  EXPECT_EQ(seen.link[0]["ifname"], "quorvel");
  EXPECT_EQ(seen.link[0]["mtu"], 1280);
  // No link-layer header: the packets start with the IP header itself.
  EXPECT_EQ(seen.link[0]["link_type"], "none");
  const auto& flags = seen.link[0]["flags"];
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags.dump();
  EXPECT_EQ(seen.accept_dad, "0");
  ASSERT_EQ(seen.read.size(), 32u);
  // Bytes 16 to 19 of an IPv4 header are the destination address.
  EXPECT_EQ(std::vector<std::uint8_t>(seen.read.begin() + 16, seen.read.begin() + 20),
            (std::vector<std::uint8_t>{10, 77, 0, 2}));
  EXPECT_EQ(std::string(seen.read.begin() + 28, seen.read.end()), "ping");
  EXPECT_EQ(seen.received, "pong");
  EXPECT_TRUE(seen.second_refused);
  EXPECT_EQ(seen.second_refusal,
            "creating the network adapter: another program holds a device named quorvel");
  EXPECT_TRUE(seen.gone_after);
}

// A system without the device node, as a container without it has: a mount namespace of a
// child process of its own hides /dev/net.
TEST(TunAdapter, SaysWhenTheSystemHasNoTunDevice) {
  // The child answers through its exit status: 0 for the expected refusal, 1 for anything else, 2
  // when the namespaces could not be made, which skips the test.
  const pid_t child = ::fork();
  if (child == 0) {
    // The mounts are made private before the empty tmpfs covers /dev/net, otherwise that mount
    // could spread to the parent's namespace.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/dev/net", "tmpfs", 0, nullptr) != 0) {
      ::_exit(2);
    }
    asio::io_context io;
    auto opened = TunAdapter::open(io.get_executor());
    const bool said = !opened && opened.error().kind() == base::ErrorKind::Unsupported &&
                      opened.error().chain_text() == "/dev/net/tun is not available on this system";
    ::_exit(said ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "cannot make a mount namespace (needs root)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace quorvel::sys
