#pragma once
// The questions a device asks a machine before it forwards a local port to it: on
// `quorvel/port/1` for a port of the machine itself, on `quorvel/behind/1` for a port of a host
// behind the machine (which answers name lookups of such hosts on the same protocol). One
// question and one answer per connection, each one frame:
//
//     PortQuestion   port u16
//     PortAnswer     0 Open | 1 Refused text
//     BehindRequest  0 Lookup name text | 1 Connect host text, port u16
//     BehindAnswer   0 Addresses [IpAddress] | 1 Open | 2 Refused text
//
// A variant index an enum does not have fails to decode. Refusal texts are for people.

#include "quorvel/proto/address.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The largest answer frames a device reads on each protocol.
inline constexpr std::size_t PORT_ANSWER_LIMIT = MAX_FRAME_LEN;
inline constexpr std::size_t BEHIND_ANSWER_LIMIT = 4096;

struct PortQuestion {
  std::uint16_t port = 0;
  friend bool operator==(const PortQuestion&, const PortQuestion&) = default;
};

struct PortAnswer {
  // The machine serves the forward to this device.
  struct Open {
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Refused {
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Open, Refused> value;
  friend bool operator==(const PortAnswer&, const PortAnswer&) = default;
};

struct BehindRequest {
  // The addresses a name has in the networks behind the machine.
  struct Lookup {
    std::string name;
    friend bool operator==(const Lookup&, const Lookup&) = default;
  };
  // A forward to `port` of `host` (a name or an address) behind the machine.
  struct Connect {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  std::variant<Lookup, Connect> value;
  friend bool operator==(const BehindRequest&, const BehindRequest&) = default;
};

struct BehindAnswer {
  // The answer to a lookup: the name's addresses as the machine found them.
  struct Addresses {
    std::vector<base::IpAddress> addresses;
    friend bool operator==(const Addresses&, const Addresses&) = default;
  };
  struct Open {
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Refused {
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Addresses, Open, Refused> value;
  friend bool operator==(const BehindAnswer&, const BehindAnswer&) = default;
};

} // namespace quorvel::proto
