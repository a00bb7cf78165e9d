#pragma once
// The messages of the DNS settings protocol (`DNS_SETTINGS_PROTOCOL`, "quorvel/network/2").
//
// The control plane serves each network's DNS settings on it. A client opens a stream, writes
// `DnsRequest` frames and reads `DnsReply` frames: `Get` and `Set` are answered by one reply,
// `Watch` turns the stream into a feed of `State` replies (the current state first, then each
// new state) until the stream ends. Wire layouts, fields in order:
//
//     DnsRequest  0 Get | 1 Set revision u64, settings DnsSettings | 2 Watch
//     DnsState    revision u64, settings DnsSettings
//     DnsReply    0 State DnsState | 1 Refused ControlError
//
// The settings travel in their form of dns_settings.h; since they end each message, a form
// without the newer part (from a version that lacks it) reads as `older` settings.

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <string_view>
#include <variant>

namespace quorvel::proto {

struct DnsRequest {
  // Send the network's current settings.
  struct Get {
    friend bool operator==(const Get&, const Get&) = default;
  };
  // Replace the settings; `revision` is the one the sender last read.
  struct Set {
    std::uint64_t revision = 0;
    DnsSettings settings;
    friend bool operator==(const Set&, const Set&) = default;
  };
  // Send the current settings and then every change.
  struct Watch {
    friend bool operator==(const Watch&, const Watch&) = default;
  };

  std::variant<Get, Set, Watch> value;

  friend bool operator==(const DnsRequest&, const DnsRequest&) = default;
};

struct DnsState {
  // Counts the stored changes of the network's DNS settings.
  std::uint64_t revision = 0;
  DnsSettings settings;

  friend bool operator==(const DnsState&, const DnsState&) = default;
};

// Every answer of the control plane on this protocol.
struct DnsReply {
  struct State {
    DnsState state;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<State, Refused> value;

  friend bool operator==(const DnsReply&, const DnsReply&) = default;
};

// The refusals of this protocol besides `WATCH_IS_NOT_A_QUESTION`: `Forbidden` for the first,
// `Invalid` for the others.
inline constexpr std::string_view MACHINES_CANNOT_READ_DNS =
    "machines cannot read the DNS settings";
inline constexpr std::string_view DNS_CHANGED_MEANWHILE =
    "somebody else changed the DNS settings in the meantime; look at them and try again";
inline constexpr std::string_view OLDER_DNS_WOULD_DROP_NEWER =
    "this version of Quorvel does not know the network's newer DNS settings, such as its "
    "domain, and would take them away; update it first";

// Judges a `Set` against the stored state, in this order: a revision other than the stored one
// (`DNS_CHANGED_MEANWHILE`); settings marked `older` while the stored settings use the newer
// part, which their writer would take away (`OLDER_DNS_WOULD_DROP_NEWER`); then
// `validate_dns_settings`, whose message is refused as it is. All refusals are `Invalid`, the
// error's reason (`ControlError::to_error`). Gives the settings to store; nothing is changed
// on a refusal.
base::Result<DnsSettings> check_dns_set(const DnsState& stored, DnsRequest::Set set);

} // namespace quorvel::proto
