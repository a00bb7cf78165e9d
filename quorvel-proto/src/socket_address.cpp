#include "quorvel/proto/socket_address.h"

#include <fmt/format.h>

#include <charconv>
#include <variant>

namespace quorvel::proto {

std::string to_string(const SocketAddress& address) {
  if (std::holds_alternative<Ipv6Address>(address.ip)) {
    return fmt::format("[{}]:{}", to_string(address.ip), address.port);
  }
  return fmt::format("{}:{}", to_string(address.ip), address.port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool bracketed = text.starts_with('[');
  if (bracketed) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t port_number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
    return std::nullopt;
  }
  auto address = parse_ip_address(host);
  if (!address || std::holds_alternative<Ipv6Address>(*address) != bracketed) {
    return std::nullopt;
  }
  return SocketAddress{*address, port_number};
}

} // namespace quorvel::proto
