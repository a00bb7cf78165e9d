#include "quorvel/proto/socket_address.h"

#include <fmt/format.h>

#include <variant>

namespace quorvel::proto {

std::string to_string(const SocketAddress& address) {
  if (std::holds_alternative<Ipv6Address>(address.ip)) {
    return fmt::format("[{}]:{}", to_string(address.ip), address.port);
  }
  return fmt::format("{}:{}", to_string(address.ip), address.port);
}

} // namespace quorvel::proto
