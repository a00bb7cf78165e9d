/*
 * Decides whether a DER certificate may serve as a network's own HTTPS signing authority.
 * check_network_authority runs its checks in a fixed order and stops at the first that fails, so a
 * certificate with several faults reports just the earliest: size, parsing, basic constraints,
 * name constraints, the caller's domains, subject, serial number. Refusals are InvalidData errors
 * with a set text; on success the names read on the way end up in the NetworkAuthority.
 * is_current_authority repeats the whole check for an existing authority, after asking whether the
 * device behind it is still an admin's.
 */
#include "quorvel/proto/https_authority.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/crypto/certificate.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::proto {
namespace {

// Serial numbers shorter than this are guessable; longer ones break other software.
constexpr std::size_t MIN_SERIAL_BYTES = 16;
constexpr std::size_t MAX_SERIAL_BYTES = 20;

// An IPv4 and an IPv6 name constraint over every address: address and mask all zero.
constexpr std::size_t ANY_IPV4_SUBTREE_LEN = 8;
constexpr std::size_t ANY_IPV6_SUBTREE_LEN = 32;

base::Error refuse(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidData);
}

// `<label>.<PRIVATE_TLD>` with a label of a-z, 0-9 and "-" only. Leading and trailing "-"
// are let through: the names are the network's own domain labels, which their own check
// shapes.
bool is_network_domain(std::string_view name) {
  // Leaves room for the dot and at least one label character. Without it an empty label would
  // pass, since all_of is true for an empty range.
  if (name.size() <= PRIVATE_TLD.size() + 1 || !name.ends_with(PRIVATE_TLD)) {
    return false;
  }
  const std::string_view rest = name.substr(0, name.size() - PRIVATE_TLD.size());
  // A name that merely ends in the same letters, with no dot before them, does not lie below the
  // private domain.
  if (!rest.ends_with('.')) {
    return false;
  }
  const std::string_view label = rest.substr(0, rest.size() - 1);
  // The dot is not in the set, so exactly one label fits: a.b.<PRIVATE_TLD> is refused, and so are
  // upper-case letters.
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// True for empty input too, so the caller has to test the length as well.
bool is_all_zero(base::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

base::Result<void> check_basic_constraints(const std::vector<crypto::Extension>& extensions) {
  const crypto::Extension* found = nullptr;
  int count = 0;
  for (const auto& extension : extensions) {
    if (extension.kind == crypto::ExtensionKind::BasicConstraints) {
      found = &extension;
      ++count;
    }
  }
  // None and several are refused alike, since with several it would be unclear which one counts.
  // `found` is set whenever the count is 1.
  if (count != 1) {
    return refuse(NOT_AN_AUTHORITY);
  }
  const auto constraints = crypto::parse_basic_constraints(found->value);
  if (!constraints || !constraints->authority) {
    return refuse(NOT_AN_AUTHORITY);
  }
  // Path length 0 lets the authority sign end certificates but no further authority beneath it.
  if (constraints->path_length != 0) {
    return refuse(MAY_SIGN_OTHER_AUTHORITIES);
  }
  return {};
}

// The permitted names of one name-constraints extension, or the refusal.
base::Result<std::vector<std::string>> read_name_constraints(const crypto::Extension& extension) {
  const auto constraints = crypto::parse_name_constraints(extension.value);
  if (!constraints) {
    // The certificate's own structure is broken, not merely its policy.
    return refuse(NOT_A_CERTIFICATE);
  }

  // An empty list must not pass: the loop below and the domain comparison in
  // check_network_authority would both have nothing to reject.
  if (constraints->permitted.empty()) {
    return refuse(ALLOWS_NO_NAMES);
  }
  std::vector<std::string> names;
  for (const auto& permitted : constraints->permitted) {
    const auto name = base::as_text(permitted.value);
    if (permitted.kind != crypto::GeneralName::Kind::Dns || !is_network_domain(name)) {
      return base::Error(only_network_names_refusal(), base::ErrorKind::InvalidData);
    }
    names.emplace_back(name);
  }

  bool excludes_ipv4 = false;
  bool excludes_ipv6 = false;
  // A permitted DNS name restricts DNS names only, so IP addresses stay open unless they are
  // excluded outright. Other exclusions are skipped rather than refused, as they can only narrow
  // what may be signed.
  for (const auto& excluded : constraints->excluded) {
    if (excluded.kind != crypto::GeneralName::Kind::IpAddress || !is_all_zero(excluded.value)) {
      continue;
    }
    // Address plus mask: 4 + 4 bytes for IPv4, 16 + 16 for IPv6. They are separate entries in
    // either order, and both are required.
    excludes_ipv4 = excludes_ipv4 || excluded.value.size() == ANY_IPV4_SUBTREE_LEN;
    excludes_ipv6 = excludes_ipv6 || excluded.value.size() == ANY_IPV6_SUBTREE_LEN;
  }
  if (!excludes_ipv4 || !excludes_ipv6) {
    return refuse(MUST_EXCLUDE_ALL_IP_ADDRESSES);
  }
  return names;
}

// Walks the extensions in order: each name-constraints extension must be critical, there
// may be only one, and its subtrees must be the network's.
base::Result<std::vector<std::string>>
check_name_constraints(const std::vector<crypto::Extension>& extensions) {
  // Stays empty until a name-constraints extension has been read, which tells a second one in the
  // loop from a missing one after it.
  std::optional<std::vector<std::string>> names;
  for (const auto& extension : extensions) {
    if (extension.kind != crypto::ExtensionKind::NameConstraints) {
      continue;
    }
    if (!extension.critical) {
      return refuse(NAME_CONSTRAINTS_NOT_CRITICAL);
    }
    if (names) {
      return refuse(NAME_CONSTRAINTS_TWICE);
    }
    auto read = read_name_constraints(extension);
    if (!read) {
      return std::move(read.error());
    }
    names = std::move(*read);
  }
  if (!names) {
    return refuse(NO_NAME_CONSTRAINTS);
  }
  return std::move(*names);
}

// The serial number without leading zero bytes.
base::Result<base::Bytes> serial_magnitude(const crypto::Certificate& cert) {
  auto serial = cert.serial_number();
  if (!serial) {
    // Only a malformed serial number is blamed on the certificate; other failures keep their own
    // error.
    if (serial.error().is(base::ErrorKind::InvalidData)) {
      return refuse(NOT_A_CERTIFICATE);
    }
    return std::move(serial.error());
  }
  // DER puts a zero byte before a positive number whose top bit is set, so a 16-byte serial may be
  // encoded in 17. Stripping makes the length check count the number itself. A serial of 0 becomes
  // empty and fails that check.
  const auto first =
      std::find_if(serial->begin(), serial->end(), [](std::uint8_t b) { return b != 0; });
  return base::Bytes(first, serial->end());
}

std::string upper_hex(base::ByteView bytes) {
  return base::ascii_upper(base::to_hex(bytes));
}

} // namespace

std::string only_network_names_refusal() {
  return fmt::format("it may only allow the network's names below .{}", PRIVATE_TLD);
}

std::string foreign_domain_refusal(std::string_view name) {
  return fmt::format("it allows {}, which is not this network's domain", name);
}

base::Result<NetworkAuthority>
check_network_authority(base::ByteView der, std::optional<std::span<const std::string>> domains) {
  // Bounds the input before the parser sees it.
  if (der.size() > MAX_AUTHORITY_CERT_LEN) {
    return refuse(CERTIFICATE_TOO_LARGE);
  }
  auto cert = crypto::Certificate::parse(der);
  if (!cert) {
    const auto* why = cert.error().reason<crypto::CertificateParse>();
    return refuse(why != nullptr && *why == crypto::CertificateParse::TrailingBytes
                      ? SOMETHING_FOLLOWS_CERTIFICATE
                      : NOT_A_CERTIFICATE);
  }
  const auto extensions = cert->extensions();
  if (auto checked = check_basic_constraints(extensions); !checked) {
    return std::move(checked.error());
  }
  auto names = check_name_constraints(extensions);
  if (!names) {
    return std::move(names.error());
  }
  // Without `domains` the names only have to fit the network's pattern. With it each must equal a
  // listed one exactly, and an empty list refuses any certificate that gets this far, because
  // `names` holds at least one entry.
  if (domains) {
    for (const auto& name : *names) {
      if (std::find(domains->begin(), domains->end(), name) == domains->end()) {
        return base::Error(foreign_domain_refusal(name), base::ErrorKind::InvalidData);
      }
    }
  }
  auto subject = cert->subject_text();
  if (!subject) {
    return std::move(subject.error());
  }
  if (subject->find(AUTHORITY_SUBJECT_WORD) == std::string::npos) {
    return refuse(NOT_ONE_OF_QUORVELS);
  }
  auto serial = serial_magnitude(*cert);
  if (!serial) {
    return std::move(serial.error());
  }
  if (serial->size() < MIN_SERIAL_BYTES || serial->size() > MAX_SERIAL_BYTES) {
    return refuse(SERIAL_NUMBER_LENGTH);
  }

  auto thumbprint = crypto::certificate_thumbprint(der);
  if (!thumbprint) {
    return std::move(thumbprint.error());
  }
  return NetworkAuthority{base::to_hex(*serial), upper_hex(*thumbprint), std::move(*names)};
}

// An authority stops counting once its `by` is gone from `admin_devices` or one of its names from
// `domains`, even though the certificate itself is unchanged. The reason for a refusal is dropped
// here.
bool is_current_authority(const Authority& authority, std::span<const EndpointId> admin_devices,
                          std::span<const std::string> domains) {
  if (std::find(admin_devices.begin(), admin_devices.end(), authority.by) == admin_devices.end()) {
    return false;
  }
  return check_network_authority(authority.cert, domains).has_value();
}

} // namespace quorvel::proto
