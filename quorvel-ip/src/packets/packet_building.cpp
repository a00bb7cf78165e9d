#include "quorvel/ip/packets/packet_building.h"

#include "packets/packet_layout.h"

#include "quorvel/base/internet_checksum.h"

#include <algorithm>

namespace quorvel::ip {
namespace {

constexpr std::size_t MAX_TRANSPORT_LEN = 65535;
constexpr std::size_t MAX_IPV4_TRANSPORT_LEN = 65535 - detail::IPV4_HEADER_LEN;
constexpr std::size_t MAX_UDP_DATA_LEN = 65535 - detail::UDP_HEADER_LEN;
constexpr std::uint8_t DEFAULT_HOP_LIMIT = 64;
constexpr std::uint16_t DONT_FRAGMENT = 0x4000;

std::uint32_t pseudo_header_sum(const base::IpAddress& from, const base::IpAddress& to,
                                std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = base::add_words(0, from.octets());
  sum = base::add_words(sum, to.octets());
  sum = base::add_word(sum, protocol);
  // IPv6 counts the length in 32 bits, but it is below 65536 here, so both families add
  // the same word.
  return base::add_word(sum, static_cast<std::uint16_t>(length));
}

void append_ipv4_header(base::Bytes& out, const base::IpAddress& from, const base::IpAddress& to,
                        std::uint8_t protocol, std::size_t transport_len) {
  std::uint8_t header[detail::IPV4_HEADER_LEN] = {0x45};
  detail::write_u16(header + 2,
                    static_cast<std::uint16_t>(transport_len + detail::IPV4_HEADER_LEN));
  detail::write_u16(header + 6, DONT_FRAGMENT);
  header[8] = DEFAULT_HOP_LIMIT;
  header[9] = protocol;
  std::ranges::copy(from.octets(), header + 12);
  std::ranges::copy(to.octets(), header + 16);
  detail::write_u16(header + 10, base::finish_checksum(base::add_words(0, header)));
  out.insert(out.end(), std::begin(header), std::end(header));
}

void append_ipv6_header(base::Bytes& out, const base::IpAddress& from, const base::IpAddress& to,
                        std::uint8_t protocol, std::size_t transport_len) {
  std::uint8_t header[detail::IPV6_HEADER_LEN] = {0x60};
  detail::write_u16(header + 4, static_cast<std::uint16_t>(transport_len));
  header[6] = protocol;
  header[7] = DEFAULT_HOP_LIMIT;
  std::ranges::copy(from.octets(), header + 8);
  std::ranges::copy(to.octets(), header + 24);
  out.insert(out.end(), std::begin(header), std::end(header));
}

} // namespace

std::optional<base::Bytes> build_ip_packet(const base::IpAddress& from, const base::IpAddress& to,
                                           std::uint8_t protocol, base::ByteView transport,
                                           std::size_t checksum_position) {
  if (transport.size() > MAX_TRANSPORT_LEN || from.family() != to.family()) {
    return std::nullopt;
  }
  if (from.is_v4() && transport.size() > MAX_IPV4_TRANSPORT_LEN) {
    return std::nullopt;
  }
  if (checksum_position > transport.size() || transport.size() - checksum_position < 2) {
    return std::nullopt;
  }
  base::Bytes out;
  const std::size_t header_len = from.is_v4() ? detail::IPV4_HEADER_LEN : detail::IPV6_HEADER_LEN;
  out.reserve(header_len + transport.size());
  if (from.is_v4()) {
    append_ipv4_header(out, from, to, protocol, transport.size());
  } else {
    append_ipv6_header(out, from, to, protocol, transport.size());
  }
  out.insert(out.end(), transport.begin(), transport.end());

  std::uint8_t* checksum = out.data() + header_len + checksum_position;
  detail::write_u16(checksum, 0);
  std::uint32_t sum =
      protocol == PROTOCOL_ICMP ? 0 : pseudo_header_sum(from, to, protocol, transport.size());
  sum = base::add_words(sum, base::ByteView(out).subspan(header_len));
  std::uint16_t value = base::finish_checksum(sum);
  if (value == 0 && protocol == PROTOCOL_UDP) {
    value = 0xffff;
  }
  detail::write_u16(checksum, value);
  return out;
}

std::optional<base::Bytes> build_udp_packet(const base::SocketAddress& from,
                                            const base::SocketAddress& to, base::ByteView data) {
  if (data.size() > MAX_UDP_DATA_LEN) {
    return std::nullopt;
  }
  base::Bytes datagram(detail::UDP_HEADER_LEN + data.size());
  detail::write_u16(datagram.data(), from.port);
  detail::write_u16(datagram.data() + 2, to.port);
  detail::write_u16(datagram.data() + 4, static_cast<std::uint16_t>(datagram.size()));
  std::ranges::copy(data, datagram.begin() + detail::UDP_HEADER_LEN);
  return build_ip_packet(from.ip, to.ip, PROTOCOL_UDP, datagram, 6);
}

} // namespace quorvel::ip
