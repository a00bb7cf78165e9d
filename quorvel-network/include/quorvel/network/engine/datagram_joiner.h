#pragma once
// The receiving side of split packets: halves wait here for their other half. At most
// `MAX_WAITING_HALVES` wait; one more pushes out the one that waited longest.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace quorvel::network {

inline constexpr std::size_t MAX_WAITING_HALVES = 16;
// The largest packet a link carries, whole or joined.
inline constexpr std::size_t MAX_LINK_PACKET = 1280;

class DatagramJoiner {
public:
  // The whole packet that `datagram` carries or completes, or nothing (a half that waits, a
  // datagram of an unknown kind, a packet over MAX_LINK_PACKET bytes). The packet is seen in
  // place, not copied: the view holds until the next call and, for a whole packet, while
  // `datagram` lives.
  std::optional<base::ByteView> take(base::ByteView datagram);

  std::size_t waiting() const { return halves_.size(); }

private:
  struct Half {
    bool first = true;
    std::uint16_t split = 0;
    base::Bytes bytes;
  };
  std::deque<Half> halves_; // oldest first
  base::Bytes joined_;      // the last packet made of two halves
};

} // namespace quorvel::network
