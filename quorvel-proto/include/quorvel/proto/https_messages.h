#pragma once
// The messages of the HTTPS certificate protocol (`quorvel/https/1`).
//
// A machine asks the control plane for certificates for its names, fetches what an admin's
// app gave it and reports what it serves; an admin's app lists every machine's asks and
// certificates, gives certificates that its authority signed and reads what every machine
// serves. Each exchange opens a stream, writes one `HttpsRequest` frame and reads one
// `HttpsReply` frame:
//
//     HttpsRequest  0 Ask + SignedAsk            -> Done | Refused
//                   1 Mine                       -> Mine | Refused
//                   2 List                       -> List | Refused
//                   3 Give + machine (32 raw bytes), asked_ms, certs (list of byte lists)
//                                                -> Done | Refused
//                   4 Serving + Serving          -> Done | Refused
//                   5 AllServing                 -> Serving | Refused
//     HttpsReply    0 Done | 1 Mine + certs (list of byte lists) | 2 List + list of Entry |
//                   3 Refused + ControlError | 4 Serving + list of MachineServing
//
// Records, fields in wire order:
//
//     Want            names (list of strings), key (byte list)
//     Ask             network (32 raw bytes), machine (32 raw bytes), wants, time_ms
//     SignedAsk       ask, signature (byte list; 64 bytes when it verifies)
//     Entry           machine (32 raw bytes), ask (SignedAsk?), certs, given_ms,
//                     given_by (32 raw bytes?)
//     Front           name?, to, host?
//     Served          front, by_admins, problem?
//     Serving         admins, fronts (list of Served), problem?
//     MachineServing  machine (32 raw bytes), serving, at_ms
//
// An answer of another variant than the request expects is the caller's failure, handled
// like a missing answer.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The label in front of every signed ask: a fixed ASCII text of 22 bytes that every program
// that signs or checks asks shares.
inline constexpr std::string_view HTTPS_ASK_LABEL = "quorvel 2026 https ask";
static_assert(HTTPS_ASK_LABEL.size() == 22);

// A network's id as the HTTPS messages carry it.
using NetworkId = std::array<std::uint8_t, 32>;

// One certificate asked for.
struct Want {
  // The DNS names that the certificate is to carry.
  std::vector<std::string> names;
  // The public key that the certificate is to certify (DER SubjectPublicKeyInfo).
  std::vector<std::uint8_t> key;

  friend bool operator==(const Want&, const Want&) = default;
};

// A machine's ask for certificates.
struct Ask {
  NetworkId network{};
  // The asking machine's device id, its Ed25519 public key; it signs the ask.
  EndpointId machine;
  // One entry per certificate asked for.
  std::vector<Want> wants;
  // When the ask was made, milliseconds since 1970.
  std::uint64_t time_ms = 0;

  friend bool operator==(const Ask&, const Ask&) = default;
};

struct SignedAsk {
  Ask ask;
  // Ed25519 signature by `ask.machine` over `ask_signing_bytes(ask)`.
  std::vector<std::uint8_t> signature;

  friend bool operator==(const SignedAsk&, const SignedAsk&) = default;
};

// One machine's row of the `List` answer.
struct Entry {
  EndpointId machine;
  // The machine's pending ask, if any.
  std::optional<SignedAsk> ask;
  // DER certificates given to the machine.
  std::vector<std::vector<std::uint8_t>> certs;
  // When they were given, milliseconds since 1970.
  std::uint64_t given_ms = 0;
  // The admin's device that gave them.
  std::optional<EndpointId> given_by;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A web app that a machine serves over HTTPS.
struct Front {
  // The name served; absent: the machine's own name.
  std::optional<std::string> name;
  // Where the front forwards requests to.
  std::string to;
  // A host name given with the target, shown as "Host: {host}".
  std::optional<std::string> host;

  friend bool operator==(const Front&, const Front&) = default;
};

struct Served {
  Front front;
  // Admins set this front, so it can be stopped from an admin's app.
  bool by_admins = false;
  // Why the front does not work.
  std::optional<std::string> problem;

  friend bool operator==(const Served&, const Served&) = default;
};

// What a machine serves now.
struct Serving {
  // The machine follows what admins choose for it.
  bool admins = false;
  std::vector<Served> fronts;
  // A problem of the machine's HTTPS as a whole.
  std::optional<std::string> problem;

  friend bool operator==(const Serving&, const Serving&) = default;
};

struct MachineServing {
  EndpointId machine;
  // The machine's last report.
  Serving serving;
  // When it reported, milliseconds since 1970.
  std::uint64_t at_ms = 0;

  friend bool operator==(const MachineServing&, const MachineServing&) = default;
};

struct HttpsRequest {
  // A machine asks for certificates.
  struct Ask {
    SignedAsk ask;
    friend bool operator==(const Ask&, const Ask&) = default;
  };
  // A machine fetches the certificates given to it.
  struct Mine {
    friend bool operator==(const Mine&, const Mine&) = default;
  };
  // An admin's app asks for every machine's ask and certificates.
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  // An admin's app gives the certificates for one machine.
  struct Give {
    EndpointId machine;
    // The `time_ms` of the ask that the certificates answer; the control plane clears the
    // stored ask only while it is still that ask.
    std::uint64_t asked_ms = 0;
    // DER certificates.
    std::vector<std::vector<std::uint8_t>> certs;
    friend bool operator==(const Give&, const Give&) = default;
  };
  // A machine reports what it serves now.
  struct Serving {
    proto::Serving serving;
    friend bool operator==(const Serving&, const Serving&) = default;
  };
  // An admin's app asks what every machine serves.
  struct AllServing {
    friend bool operator==(const AllServing&, const AllServing&) = default;
  };

  std::variant<Ask, Mine, List, Give, Serving, AllServing> value;

  friend bool operator==(const HttpsRequest&, const HttpsRequest&) = default;
};

struct HttpsReply {
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The DER certificates given to the asking machine.
  struct Mine {
    std::vector<std::vector<std::uint8_t>> certs;
    friend bool operator==(const Mine&, const Mine&) = default;
  };
  struct List {
    std::vector<Entry> entries;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Serving {
    std::vector<MachineServing> machines;
    friend bool operator==(const Serving&, const Serving&) = default;
  };

  std::variant<Done, Mine, List, Refused, Serving> value;

  friend bool operator==(const HttpsReply&, const HttpsReply&) = default;
};

// The bytes that a machine signs for `ask`: `HTTPS_ASK_LABEL`, one zero byte, then the
// body encoding of `ask`. Fails with kind InvalidData when a name is not valid UTF-8.
base::Result<base::Bytes> ask_signing_bytes(const Ask& ask);

// Whether `signed_ask` carries a signature of exactly 64 bytes that verifies under the
// Ed25519 key `ask.machine`. A machine id that is no usable Ed25519 key never verifies.
bool verify_signed_ask(const SignedAsk& signed_ask);

} // namespace quorvel::proto
