#include "quorvel/proto/socket_address.h"

namespace quorvel::proto {

base::Result<void> Codec<SocketAddress>::decode(Reader& reader, SocketAddress& out) {
  SocketAddress read;
  if (auto ip = Codec<IpAddress>::decode(reader, read.ip); !ip) {
    return std::move(ip.error()).context("field 0 of {}", detail::type_name<SocketAddress>());
  }
  auto port = reader.take_varint<std::uint16_t>(16);
  if (!port) {
    return std::move(port.error()).context("field 1 of {}", detail::type_name<SocketAddress>());
  }
  read.port = *port;
  out = read;
  return {};
}

} // namespace quorvel::proto
