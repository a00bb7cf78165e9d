#pragma once
// The answer to a packet this device refuses, sent back to the packet's source.
//
// A TCP segment is answered with a reset where the reason means "nobody takes this"
// (Prohibited, PortUnreachable); everything else, and TCP for the other reasons, with an ICMP
// or ICMPv6 destination-unreachable error quoting the start of the refused packet:
//
//   kind               ICMPv4 type 3 code   ICMPv6 type 1 code   TCP segment
//   Prohibited         13                   1                    reset
//   HostUnreachable    1                    3                    ICMP error
//   PortUnreachable    3                    4                    reset
//   NoRoute            0                    0                    ICMP error
//
// Only a packet that could open a conversation is answered: never an ICMP error, an echo reply,
// a TCP reset or a packet that cannot be read, so two refusing ends cannot answer each other
// for ever.

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <optional>

namespace quorvel::ip {

enum class RefusalKind : std::uint8_t {
  Prohibited = 0,
  HostUnreachable = 1,
  PortUnreachable = 2,
  NoRoute = 3,
};

// The refusal of `packet`, from its destination to its source, or nothing when the packet is
// not answered (see above).
std::optional<base::Bytes> build_refusal(base::ByteView packet, RefusalKind reason);

} // namespace quorvel::ip
