#include "quorvel/sys/flow_namespace.h"

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/internet_checksum.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::sys {
namespace {

constexpr std::uint32_t PEER_SEQUENCE = 1000;

std::uint32_t sum_words(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum = 0) {
  return base::add_words(sum, base::ByteView(bytes, size));
}

std::uint16_t fold(std::uint32_t sum) {
  return base::finish_checksum(sum);
}

void put16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value);
}

std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

// A TCP segment without options or payload from 100.64.17.5:40000 to 10.200.1.5:80.
std::vector<std::uint8_t> segment(std::uint8_t flags, std::uint32_t sequence,
                                  std::uint32_t acknowledgement) {
  std::vector<std::uint8_t> packet(40);
  packet[0] = 0x45;
  put16(&packet[2], 40);
  packet[8] = 64;
  packet[9] = 6;
  const std::array<std::uint8_t, 8> addresses{100, 64, 17, 5, 10, 200, 1, 5};
  std::copy(addresses.begin(), addresses.end(), packet.begin() + 12);
  put16(&packet[10], fold(sum_words(packet.data(), 20)));
  std::uint8_t* tcp = packet.data() + 20;
  put16(tcp, 40000);
  put16(tcp + 2, 80);
  put32(tcp + 4, sequence);
  put32(tcp + 8, acknowledgement);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  put16(tcp + 14, 65535);
  const std::uint32_t pseudo = sum_words(packet.data() + 12, 8) + 6 + 20;
  put16(tcp + 16, fold(sum_words(tcp, 20, pseudo)));
  return packet;
}

// The next TCP segment the namespace sends out of its device, within 5 s.
std::optional<std::vector<std::uint8_t>> next_segment_out(TunAdapter& adapter) {
  std::vector<std::uint8_t> buffer(2048);
  for (int i = 0; i < 500; ++i) {
    base::Result<std::optional<std::size_t>> got = adapter.try_read_packet(buffer);
    if (!got) {
      return std::nullopt;
    }
    if (*got && **got >= 40 && buffer[0] == 0x45 && buffer[9] == 6) {
      buffer.resize(**got);
      return buffer;
    }
    ::usleep(10'000);
  }
  return std::nullopt;
}

std::string address_text(const sockaddr_storage& address) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

TEST(FlowNamespace, TheKernelAnswersAPeersHandshakeAsTheAddressItWanted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "network namespaces need root";
  }
  boost::asio::io_context io;
  ProcessCommandRunner runner;
  base::Result<FlowNamespace> flows = open_flow_namespace(io.get_executor(), runner);
  ASSERT_TRUE(flows) << flows.error().chain_text();
  EXPECT_NE(flows->port, 0);
  EXPECT_EQ(flows->adapter->name(), FLOW_ADAPTER_NAME);

  ASSERT_EQ(flows->adapter->try_write_packet(segment(0x02, PEER_SEQUENCE, 0)),
            base::Result<bool>(true));
  const std::optional<std::vector<std::uint8_t>> answer = next_segment_out(*flows->adapter);
  ASSERT_TRUE(answer);
  // SYN-ACK from 10.200.1.5:80 to the peer, acknowledging its SYN.
  EXPECT_EQ(std::vector<std::uint8_t>(answer->begin() + 12, answer->begin() + 20),
            (std::vector<std::uint8_t>{10, 200, 1, 5, 100, 64, 17, 5}));
  const std::uint8_t* tcp = answer->data() + 20;
  EXPECT_EQ(tcp[13] & 0x12, 0x12);
  EXPECT_EQ(get32(tcp + 8), PEER_SEQUENCE + 1);

  ASSERT_EQ(flows->adapter->try_write_packet(segment(0x10, PEER_SEQUENCE + 1, get32(tcp + 4) + 1)),
            base::Result<bool>(true));
  pollfd ready{flows->listener_v4.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  FileDescriptor accepted(::accept4(flows->listener_v4.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_length = sizeof own;
  socklen_t peer_length = sizeof peer;
  ASSERT_EQ(::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&own), &own_length), 0);
  ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length), 0);
  EXPECT_EQ(address_text(own), "10.200.1.5:80");
  EXPECT_EQ(address_text(peer), "100.64.17.5:40000");
  EXPECT_EQ(tcp_state(accepted.get()), TcpState::Established);
  EXPECT_TRUE(tune_forwarded_tcp(accepted.get(), ForwardedTcpSettings{}));

  // What the socket sends leaves by the device, toward the peer.
  ASSERT_EQ(::send(accepted.get(), "hello", 5, 0), 5);
  const std::optional<std::vector<std::uint8_t>> data = next_segment_out(*flows->adapter);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->end() - 5, data->end()), "hello");
}

TEST(FlowNamespace, SendsTheDevicesTcpToTheListeners) {
  EXPECT_EQ(flow_tproxy_script(40123), "table inet qvflows {\n"
                                       "  chain prerouting {\n"
                                       "    type filter hook prerouting priority mangle; policy "
                                       "accept;\n"
                                       "    iifname \"qvflows\" meta l4proto tcp meta mark set 1 "
                                       "tproxy to :40123\n"
                                       "  }\n"
                                       "}\n");
}

} // namespace
} // namespace quorvel::sys
