#pragma once
// Machines' HTTPS certificates as the app reads them: their names and end time, whether an
// authority signed them, and the one-line text of a machine's certificate state that the
// HTTPS section of the Network settings shows.

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {

inline constexpr std::string_view UNREADABLE_CERTIFICATE = "reading a certificate";
inline constexpr std::string_view CERTIFICATE_HAS_TRAILING_BYTES =
    "a certificate has something after it";

inline constexpr std::string_view NO_CERTIFICATE_YET =
    "no certificate yet (the machine may be offline, or need a newer Quorvel)";

// "asked for {names}; the next admin's app signs it", the names joined with ", ".
std::string asked_for_text(std::span<const std::string> names);
// "{names} until {date}": the names joined with ", ", the date as YYYY-MM-DD in UTC.
std::string certified_until_text(std::span<const std::string> names, std::uint64_t until_ms);

struct MachineCertificate {
  // The DNS names of its subject alternative names, in certificate order.
  std::vector<std::string> names;
  // The end of its validity, milliseconds since 1970 (0 for an end before 1970).
  std::uint64_t not_after_ms = 0;

  friend bool operator==(const MachineCertificate&, const MachineCertificate&) = default;
};

// Reads a machine's DER certificate. Fails with kind InvalidData and
// `UNREADABLE_CERTIFICATE` when it is not one certificate, `CERTIFICATE_HAS_TRAILING_BYTES`
// when bytes follow it.
base::Result<MachineCertificate> parse_machine_certificate(base::ByteView der);

// Whether the key of `authority` verifies the signature of `machine` (both DER). Anything
// that does not parse is not signed.
bool certificate_signed_by(base::ByteView machine, base::ByteView authority);

// The text of a machine's certificate state. `current_authorities` are the DER certificates
// of the network's authorities that count now; `entry` is the machine's row of the control
// plane's `List` answer, or null when it has none; `names` are the machine's HTTPS names as
// the rules give them; `now_ms` is the current time in milliseconds since 1970. A pending ask
// wins over any certificate; otherwise the first certificate of the entry that reads, has not
// ended and was signed by a current authority gives its names and end date. Never fails: a
// certificate that cannot be read is skipped.
std::string describe_https_ask_with_dates(std::span<const base::Bytes> current_authorities,
                                          const Entry* entry, std::span<const std::string> names,
                                          std::uint64_t now_ms);

} // namespace quorvel::proto
