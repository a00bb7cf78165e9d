#pragma once
// The certificate authorities of a network's HTTPS, and the check that every program applies
// to them before it shows or trusts one.
//
// Each admin's device holds one authority of its own, and the signed rules list them. An
// authority may vouch only for the network's own names, so the check requires, in this
// order (the first failure is the answer):
//
//   - at most `MAX_AUTHORITY_CERT_LEN` bytes of DER, one certificate and nothing after it;
//   - one basic-constraints extension saying "authority" with a path length limit of 0;
//   - one critical name-constraints extension whose permitted subtrees are DNS names
//     `<label>.<PRIVATE_TLD>` (label of a-z, 0-9 and "-") and whose excluded subtrees hold
//     0.0.0.0/0 and ::/0, so that it can sign for no IP address;
//   - with a domain list, every permitted name among the network's HTTPS domains;
//   - "Quorvel" in the subject;
//   - a serial number of 16 to 20 bytes once its leading zero bytes are dropped.
//
// Each failure is one of the texts below, as the error's message (kind InvalidData).

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {

// The largest DER certificate that the check reads.
inline constexpr std::size_t MAX_AUTHORITY_CERT_LEN = 4096;

// The word that an authority's subject carries (in its organisation name, "O=Quorvel"),
// compared byte for byte.
inline constexpr std::string_view AUTHORITY_SUBJECT_WORD = "Quorvel";

// The check's refusals.
inline constexpr std::string_view CERTIFICATE_TOO_LARGE = "the certificate is too large";
inline constexpr std::string_view NOT_A_CERTIFICATE = "not a certificate";
inline constexpr std::string_view SOMETHING_FOLLOWS_CERTIFICATE =
    "something follows the certificate";
inline constexpr std::string_view NOT_AN_AUTHORITY = "not an authority";
inline constexpr std::string_view MAY_SIGN_OTHER_AUTHORITIES = "it may sign other authorities";
inline constexpr std::string_view NAME_CONSTRAINTS_NOT_CRITICAL =
    "the name constraints must be critical";
inline constexpr std::string_view NAME_CONSTRAINTS_TWICE = "it has name constraints twice";
inline constexpr std::string_view ALLOWS_NO_NAMES = "it allows no names";
inline constexpr std::string_view MUST_EXCLUDE_ALL_IP_ADDRESSES =
    "it must exclude all IP addresses";
inline constexpr std::string_view NO_NAME_CONSTRAINTS = "it has no name constraints";
inline constexpr std::string_view NOT_ONE_OF_QUORVELS = "it is not one of Quorvel's";
inline constexpr std::string_view SERIAL_NUMBER_LENGTH =
    "its serial number must have 16 to 20 bytes";

// "it may only allow the network's names below ." followed by `PRIVATE_TLD`.
std::string only_network_names_refusal();
// "it allows {name}, which is not this network's domain".
std::string foreign_domain_refusal(std::string_view name);

// What the system keeps of an authority that passed the check; owned by the caller.
struct NetworkAuthority {
  // The serial number without leading zero bytes, two lower-case hexadecimal digits a byte.
  std::string serial;
  // SHA-1 of the whole DER certificate, 40 upper-case hexadecimal digits.
  std::string thumbprint;
  // The DNS names that the name constraints permit, in certificate order.
  std::vector<std::string> names;

  friend bool operator==(const NetworkAuthority&, const NetworkAuthority&) = default;
};

// Checks `der` as an authority of the network; with `domains` (the network's HTTPS domains,
// each `<label>.<PRIVATE_TLD>`) every permitted name must be one of them, byte for byte.
// Pure. Fails with kind InvalidData and one of the refusals above; kind Other only when
// OpenSSL fails in itself.
base::Result<NetworkAuthority>
check_network_authority(base::ByteView der,
                        std::optional<std::span<const std::string>> domains = std::nullopt);

// Whether an authority of the rules counts: its owner is among `admin_devices` (none: nothing
// counts) and its certificate passes the check with `domains`.
bool is_current_authority(const Authority& authority, std::span<const EndpointId> admin_devices,
                          std::span<const std::string> domains);

} // namespace quorvel::proto
