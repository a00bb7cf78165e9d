#pragma once
// What the two watches of the network protocol (`NETWORK_PROTOCOL`, network_messages.h) stream:
// a `Watch` the ports that rules for ports open between the watching device and other devices,
// a `WatchMap` the device's view of the private network. Wire layouts, fields in order:
//
//     PortGrant     device (32 raw bytes), ports (list of first u16, last u16)
//     PortsReply    0 Ports [PortGrant] | 1 Refused ControlError
//     PeerMapReply  0 Map PeerMap | 1 Refused ControlError

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/peer_map.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The ports that rules for ports open between the watching device and one other device.
struct PortGrant {
  EndpointId device;
  PortRanges ports;

  friend bool operator==(const PortGrant&, const PortGrant&) = default;
};

struct PortsReply {
  struct Ports {
    std::vector<PortGrant> grants;
    friend bool operator==(const Ports&, const Ports&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<Ports, Refused> value;

  friend bool operator==(const PortsReply&, const PortsReply&) = default;
};

struct PeerMapReply {
  struct Map {
    PeerMap map;
    friend bool operator==(const Map&, const Map&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<Map, Refused> value;

  friend bool operator==(const PeerMapReply&, const PeerMapReply&) = default;
};

// The frame of a Map reply (as `encode_frame` makes it) of `map` with `peers` in place of its
// own peers, which are not written: `peers` is the encoding of a list of Peer as `encode`
// makes it. Views that share their peers are framed each with its own `me`, and the peers are
// encoded once for all of them. Fails as `encode_frame` does.
base::Result<base::Bytes> encode_map_reply_frame(const PeerMap& map, base::ByteView peers,
                                                 std::size_t expected = 0);

} // namespace quorvel::proto
