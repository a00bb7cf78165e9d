#include "quorvel/ip/packets/exit_destination.h"

#include "quorvel/proto/address.h"

#include <array>
#include <cstdint>

namespace quorvel::ip {
namespace {

struct ExitBlock {
  base::IpAddress network;
  unsigned length;
  std::string_view reason;
};

base::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::Ipv4Address{{a, b, c, d}};
}

base::IpAddress v6(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  base::Ipv6Address address;
  address.octets[0] = a;
  address.octets[1] = b;
  address.octets[2] = c;
  address.octets[3] = d;
  return address;
}

const std::array<ExitBlock, 14>& exit_blocks() {
  static const std::array<ExitBlock, 14> blocks = {{
      {v4(10, 0, 0, 0), 8, EXIT_IN_A_LOCAL_NETWORK},
      {v4(172, 16, 0, 0), 12, EXIT_IN_A_LOCAL_NETWORK},
      {v4(192, 168, 0, 0), 16, EXIT_IN_A_LOCAL_NETWORK},
      {v4(100, 64, 0, 0), 10, EXIT_IN_A_LOCAL_NETWORK},
      {v4(192, 0, 0, 0), 24, EXIT_NOT_ON_THE_INTERNET},
      {v4(192, 0, 2, 0), 24, EXIT_NOT_ON_THE_INTERNET},
      {v4(198, 18, 0, 0), 15, EXIT_NOT_ON_THE_INTERNET},
      {v4(198, 51, 100, 0), 24, EXIT_NOT_ON_THE_INTERNET},
      {v4(203, 0, 113, 0), 24, EXIT_NOT_ON_THE_INTERNET},
      {v4(255, 255, 255, 255), 32, EXIT_NOT_ON_THE_INTERNET},
      {v6(0xfc, 0x00, 0, 0), 7, EXIT_IN_A_LOCAL_NETWORK},
      {v6(0x20, 0x01, 0x0d, 0xb8), 32, EXIT_NOT_ON_THE_INTERNET},
      {v6(0x3f, 0xff, 0, 0), 20, EXIT_NOT_ON_THE_INTERNET},
      {v6(0x40, 0x00, 0, 0), 2, EXIT_NOT_ON_THE_INTERNET},
  }};
  return blocks;
}

} // namespace

std::optional<std::string_view> exit_destination_problem(const base::IpAddress& address) {
  if (std::optional<std::string_view> reserved = proto::reserved_network_reason(address)) {
    return reserved;
  }
  for (const ExitBlock& block : exit_blocks()) {
    if (block.network.family() == address.family() &&
        proto::same_prefix(address.octets(), block.network.octets(), block.length)) {
      return block.reason;
    }
  }
  // Outside 2000::/3 no IPv6 address is on the internet.
  if (address.is_v6() && (address.v6()->octets[0] & 0xe0) != 0x20) {
    return EXIT_NOT_ON_THE_INTERNET;
  }
  return std::nullopt;
}

} // namespace quorvel::ip
