#pragma once
// An IP address with a port, as records carry it: DNS servers, subnet audit events.
//
// Wire layout: the address's family index (0 IPv4, 1 IPv6), its 4 or 16 bytes in network
// order, then the port as a variable-length u16. Nothing else (no flow label, no zone: a
// zone is read back as none).

#include "quorvel/proto/address.h"
#include "quorvel/proto/codec.h"

#include "quorvel/base/socket_address.h"

namespace quorvel::proto {

using base::SocketAddress;

template <> struct Codec<SocketAddress> {
  static constexpr std::size_t MIN_WIRE_SIZE = Codec<IpAddress>::MIN_WIRE_SIZE + 1;

  static base::Result<void> encode(Writer& writer, const SocketAddress& address) {
    if (auto ip = Codec<IpAddress>::encode(writer, address.ip); !ip) {
      return ip;
    }
    writer.put_varint(address.port);
    return {};
  }

  static base::Result<void> decode(Reader& reader, SocketAddress& out);
};

} // namespace quorvel::proto
