#pragma once
// The records of a network's signed rules that travel between devices and the control plane:
// the chain of signed versions, the post-quantum seals on them, the bindings of devices' two
// keys, join claims with their proofs, the trust part of a join ticket, and the state bundle
// that `quorvel/trust/1` answers carry. The document and the people directory that a version
// names travel as bytes; their records, and every check and hash, belong to the signed-rules
// model of the mesh library.
//
// Wire layouts, fields in order ([32] is 32 raw bytes, bytes a length and the bytes):
//
//     Header        number u64, before [32], document [32], signers [[32]], recovery [32]?,
//                   time_ms u64
//     SignedHeader  the six fields of Header, by [32], sig bytes
//     KeyDigest     device [32], digest [32]
//     Signers       devices [KeyDigest], recovery [32]?
//     Seal          number u64, key bytes, signers Signers, sig bytes
//     Binding       device [32], key bytes, ed bytes, pq bytes
//     Pass          key [32], by [32], number u64, until_ms u64, sig bytes
//     ClaimProof    0 Ticket: key [32], sig | 1 Pass: pass Pass, sig | 2 Vouch: by [32],
//                   number u64, time_ms u64, sig
//     Claim         device [32], place Place, proof ClaimProof, name, host u16?, time_ms u64
//     TicketTrust   network [32], number u64, head [32], secret [32], pass Pass?
//     JoinTicket    control [32], control_addrs DeviceAddrs, relays [text], key, trust
//                   TicketTrust?
//     Checked       device [32], number u64
//     Authority     by [32], cert bytes
//     TrustState    headers [SignedHeader], more bool, document bytes, directory bytes,
//                   claims [Claim], waiting [Waiting], checked [Checked], seals [Seal],
//                   sealing bool, bindings [Binding]
//
// Hashes and signatures are taken over these bytes exactly as they were received, so a
// record that is handed on is handed on as it came, never re-encoded from a changed value.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// A digest, or an Ed25519 key that is not a device's id (the key of a ticket or a pass).
using Bytes32 = std::array<std::uint8_t, 32>;

// One version of the rules, as its signer signs it.
struct Header {
  // 1 for the first version, one more for each next one.
  std::uint64_t number = 0;
  // The header hash of the version before; zero bytes for the first version.
  Bytes32 before{};
  // The document digest of this version's encoded document.
  Bytes32 document{};
  // The admins' devices of this version's document, ascending by byte order.
  std::vector<EndpointId> signers;
  // The network's recovery key, an Ed25519 public key.
  std::optional<EndpointId> recovery;
  // Milliseconds since 1970.
  std::uint64_t time_ms = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

struct SignedHeader {
  Header header;
  // The Ed25519 public key of the device that signed it.
  EndpointId by;
  // The 64-byte Ed25519 signature over the header's signing message.
  base::Bytes sig;

  friend bool operator==(const SignedHeader&, const SignedHeader&) = default;
};

// A device and the digest of its ML-DSA-65 public key.
struct KeyDigest {
  EndpointId device;
  Bytes32 digest{};

  friend bool operator==(const KeyDigest&, const KeyDigest&) = default;
};

// The post-quantum signers that a seal covers.
struct Signers {
  // Ascending by device id.
  std::vector<KeyDigest> devices;
  // The key digest of the recovery key's ML-DSA-65 half.
  std::optional<Bytes32> recovery;

  friend bool operator==(const Signers&, const Signers&) = default;
};

// The ML-DSA-65 signature of one version.
struct Seal {
  // The version it seals.
  std::uint64_t number = 0;
  // The sealing device's ML-DSA-65 public key, 1952 bytes.
  base::Bytes key;
  Signers signers;
  // 3309 bytes.
  base::Bytes sig;

  friend bool operator==(const Seal&, const Seal&) = default;
};

// A device's statement, signed with both of its keys, of which ML-DSA-65 key is its own.
struct Binding {
  EndpointId device;
  // Its ML-DSA-65 public key.
  base::Bytes key;
  // The Ed25519 signature by `device`.
  base::Bytes ed;
  // The ML-DSA-65 signature by `key`.
  base::Bytes pq;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// A short-lived permission, made by a person's device, for one key to join.
struct Pass {
  // The key whose holder may join.
  Bytes32 key{};
  // The person's device that gave it.
  EndpointId by;
  // The version of the rules at which it was given.
  std::uint64_t number = 0;
  // Milliseconds since 1970.
  std::uint64_t until_ms = 0;
  // The Ed25519 signature of `by` over the pass message.
  base::Bytes sig;

  friend bool operator==(const Pass&, const Pass&) = default;
};

// Why a joining device belongs. In every variant `sig` is the signature over the claim's own
// message.
struct ClaimProof {
  // It holds the secret of an invitation's ticket; `sig` is by `key`.
  struct Ticket {
    // Without a default member initializer, as the variant's first alternative.
    Bytes32 key;
    base::Bytes sig;
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };
  // It holds the key of a pass; `sig` is by the pass's key.
  struct Pass {
    proto::Pass pass;
    base::Bytes sig;
    friend bool operator==(const Pass&, const Pass&) = default;
  };
  // A person's device said yes to it; `sig` is by `by`.
  struct Vouch {
    EndpointId by;
    // The version of the rules that the yes names.
    std::uint64_t number = 0;
    std::uint64_t time_ms = 0;
    base::Bytes sig;
    friend bool operator==(const Vouch&, const Vouch&) = default;
  };

  std::variant<Ticket, Pass, Vouch> value;

  friend bool operator==(const ClaimProof&, const ClaimProof&) = default;
};

// A device's claim to belong to the network between two signed versions.
struct Claim {
  EndpointId device;
  Place place = Place::Machine;
  ClaimProof proof;
  // The name it wishes to have.
  std::string name;
  // The host number it wishes to have.
  std::optional<std::uint16_t> host;
  // Milliseconds since 1970.
  std::uint64_t time_ms = 0;

  friend bool operator==(const Claim&, const Claim&) = default;
};

// What a join ticket carries about the network's rules, so that the joining device can check
// the versions it receives.
struct TicketTrust {
  // The network's id (the document's `id`).
  Bytes32 network{};
  // The version the device may start from, and its header hash.
  std::uint64_t number = 0;
  Bytes32 head{};
  // The secret of the ticket's key. A secret: never logged.
  Bytes32 secret{};
  // Tickets made by devices other than admins' devices carry a pass.
  std::optional<Pass> pass;

  friend bool operator==(const TicketTrust&, const TicketTrust&) = default;
};

// A join ticket: where the control plane is, the key that opens it, and for networks with
// signed rules the trust part.
struct JoinTicket {
  // The control plane's endpoint id.
  EndpointId control;
  DeviceAddrs control_addrs;
  // Relay entries, access keys included.
  std::vector<std::string> relays;
  // A join key "qvk-...", "qvm-email", or a network sign-in key "qvl-...".
  std::string key;
  std::optional<TicketTrust> trust;

  friend bool operator==(const JoinTicket&, const JoinTicket&) = default;
};

// A device that reported which version of the rules it has checked.
struct Checked {
  EndpointId device;
  std::uint64_t number = 0;

  friend bool operator==(const Checked&, const Checked&) = default;
};

// An admin's device's HTTPS certificate authority, as the rules list it.
struct Authority {
  EndpointId by;
  // The certificate in DER.
  base::Bytes cert;

  friend bool operator==(const Authority&, const Authority&) = default;
};

// The signed rules as devices and the control plane hand them to each other.
struct TrustState {
  // Consecutive versions, oldest first.
  std::vector<SignedHeader> headers;
  // Further versions exist after the last one given.
  bool more = false;
  // The newest version's encoded document, possibly empty.
  base::Bytes document;
  // The encoded people directory, possibly empty.
  base::Bytes directory;
  std::vector<Claim> claims;
  std::vector<Waiting> waiting;
  std::vector<Checked> checked;
  std::vector<Seal> seals;
  // The control plane keeps post-quantum seals; it sets this on the last page it gives.
  bool sealing = false;
  std::vector<Binding> bindings;

  friend bool operator==(const TrustState&, const TrustState&) = default;
};

// Encoded and decoded by code compiled once, in signed_rules.cpp, rather than in every file that
// sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const ClaimProof&);
extern template base::Result<void> decode_value(Reader&, ClaimProof&);

} // namespace quorvel::proto
