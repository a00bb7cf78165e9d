#pragma once
// The messages of `quorvel/trust/1`, on which a network's signed rules travel between devices
// and the control plane. The control plane serves it for every device; machines serve it too,
// so that devices can offer each other newer versions.
//
// Every request except `Watch` is one request frame on a fresh stream and one answer frame.
// `Watch` keeps the stream: an answer as for `Versions`, then another each time the rules
// change. A request frame is the request enum alone, with no envelope or revision.
//
//     TrustRequest   0 Versions after u64? | 1 Watch after u64? | 2 Give RulesVersions |
//                    3 Claim device [32], place, proof ClaimProof | 4 Refuse device [32] |
//                    5 Offer RulesVersions | 6 Ticket | 7 Recover number u64?, proof bytes |
//                    8 Restore RulesVersions | 9 Binding device [32], key, ed, pq (bytes)
//     TrustReply     0 Unsigned | 1 State TrustState | 2 Done | 3 Behind u64 |
//                    4 Refused ControlError | 5 Ticket JoinTicket
//     RulesVersions  headers [SignedHeader], document bytes, directory bytes, seals [Seal]
//
// The records inside are those of signed_rules.h.

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The protocol's name in refusals of unreadable requests.
inline constexpr std::string_view TRUST_PROTOCOL_WORD = "trust";

// Refusals of the signed-rules exchange that more than one side sends, besides
// `WATCH_IS_NOT_A_QUESTION`.
inline constexpr std::string_view ONLY_DEVICES_OFFER_RULES = "devices only offer each other rules";

// Consecutive versions with the newest version's document and directory.
struct RulesVersions {
  std::vector<SignedHeader> headers;
  // The encoded document of the newest version.
  base::Bytes document;
  // The encoded people directory; empty when the sender does not have it.
  base::Bytes directory;
  std::vector<Seal> seals;

  friend bool operator==(const RulesVersions&, const RulesVersions&) = default;
};

struct TrustRequest {
  // The versions after `after` (all when absent).
  struct Versions {
    std::optional<std::uint64_t> after;
    friend bool operator==(const Versions&, const Versions&) = default;
  };
  // As `Versions`, then a further answer each time the rules change.
  struct Watch {
    std::optional<std::uint64_t> after;
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  // An admin's device hands in versions that it signed.
  struct Give {
    RulesVersions versions;
    friend bool operator==(const Give&, const Give&) = default;
  };
  // A device shows that it belongs; the serving side makes the whole claim from it.
  struct Claim {
    EndpointId device;
    Place place = Place::Machine;
    ClaimProof proof;
    friend bool operator==(const Claim&, const Claim&) = default;
  };
  // An admin's device refuses a device that waits for approval.
  struct Refuse {
    EndpointId device;
    friend bool operator==(const Refuse&, const Refuse&) = default;
  };
  // A device offers another device the versions it has.
  struct Offer {
    RulesVersions versions;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  // An admin's device asks for the network's join ticket.
  struct Ticket {
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };
  // Takes the network back with its recovery code.
  struct Recover {
    std::optional<std::uint64_t> number;
    // Made with the recovery code.
    base::Bytes proof;
    friend bool operator==(const Recover&, const Recover&) = default;
  };
  // An admin's device gives back versions that the control plane lost.
  struct Restore {
    RulesVersions versions;
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  // A device says which post-quantum key is its own.
  struct Binding {
    proto::Binding binding;
    friend bool operator==(const Binding&, const Binding&) = default;
  };

  std::variant<Versions, Watch, Give, Claim, Refuse, Offer, Ticket, Recover, Restore, Binding>
      value;

  friend bool operator==(const TrustRequest&, const TrustRequest&) = default;
};

inline constexpr std::array<std::string_view, 10> TRUST_REQUEST_KINDS = {
    "Versions", "Watch",  "Give",    "Claim",   "Refuse",
    "Offer",    "Ticket", "Recover", "Restore", "Binding"};
static_assert(TRUST_REQUEST_KINDS.size() == std::variant_size_v<decltype(TrustRequest::value)>);

struct TrustReply {
  // The network's rules are not signed.
  struct Unsigned {
    friend bool operator==(const Unsigned&, const Unsigned&) = default;
  };
  struct State {
    TrustState state;
    friend bool operator==(const State&, const State&) = default;
  };
  // Taken.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The answering side's newest version, older than the request assumed.
  struct Behind {
    std::uint64_t newest = 0;
    friend bool operator==(const Behind&, const Behind&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Ticket {
    JoinTicket ticket;
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };

  std::variant<Unsigned, State, Done, Behind, Refused, Ticket> value;

  friend bool operator==(const TrustReply&, const TrustReply&) = default;
};

inline constexpr std::array<std::string_view, 6> TRUST_REPLY_KINDS = {
    "Unsigned", "State", "Done", "Behind", "Refused", "Ticket"};
static_assert(TRUST_REPLY_KINDS.size() == std::variant_size_v<decltype(TrustReply::value)>);

// Names the request of a frame that does not decode, for the refusal.
std::string name_unreadable_trust_request(base::ByteView body);

// Encoded and decoded by code compiled once, in signed_rules_messages.cpp, rather than in
// every file that sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const TrustRequest&);
extern template base::Result<void> decode_value(Reader&, TrustRequest&);
extern template base::Result<void> encode_value(Writer&, const TrustReply&);
extern template base::Result<void> decode_value(Reader&, TrustReply&);

} // namespace quorvel::proto
