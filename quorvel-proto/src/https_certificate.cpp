/*
 * Reads machine certificates and words their state for people. describe_https_ask_with_dates ties
 * the rest together: it looks at the entry, decodes its certificates with
 * parse_machine_certificate, tests them against the authorities with certificate_signed_by and
 * formats the outcome with the two text functions. Times travel as unsigned milliseconds since
 * 1970 and become a UTC date only in the text.
 */
#include "quorvel/proto/https_certificate.h"

#include "quorvel/crypto/certificate.h"

#include <fmt/format.h>

#include <chrono>

namespace quorvel::proto {
namespace {

std::string joined(std::span<const std::string> names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// Milliseconds since 1970; before 1970 counts as 0.
std::uint64_t unix_ms(std::chrono::sys_seconds at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  // The sign test has to come before the cast: a negative count would turn into a huge unsigned
  // one and make a long-expired certificate look valid.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

base::Error unreadable(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidData);
}

std::string utc_date(std::uint64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  // Rounds down to the day: 86,399,999 ms is still 1970-01-01, 86,400,000 ms is 1970-01-02.
  const year_month_day date{floor<days>(at)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

} // namespace

std::string asked_for_text(std::span<const std::string> names) {
  return fmt::format("asked for {}; the next admin's app signs it", joined(names));
}

std::string certified_until_text(std::span<const std::string> names, std::uint64_t until_ms) {
  return fmt::format("{} until {}", joined(names), utc_date(until_ms));
}

base::Result<MachineCertificate> parse_machine_certificate(base::ByteView der) {
  auto cert = crypto::Certificate::parse(der);
  if (!cert) {
    const auto* why = cert.error().reason<crypto::CertificateParse>();
    return unreadable(why != nullptr && *why == crypto::CertificateParse::TrailingBytes
                          ? CERTIFICATE_HAS_TRAILING_BYTES
                          : UNREADABLE_CERTIFICATE);
  }
  MachineCertificate read;
  const auto not_after = cert->not_after();
  if (!not_after) {
    return unreadable(UNREADABLE_CERTIFICATE);
  }
  read.not_after_ms = unix_ms(*not_after);

  const auto alternatives = cert->subject_alt_names();
  if (!alternatives) {
    return unreadable(UNREADABLE_CERTIFICATE);
  }
  // Names of other kinds are skipped, and a certificate without DNS names still parses, with
  // `names` left empty.
  for (const auto& name : *alternatives) {
    if (name.kind == crypto::GeneralName::Kind::Dns) {
      read.names.emplace_back(base::as_text(name.value));
    }
  }
  return read;
}

// If either certificate does not parse, the answer is false rather than an error.
bool certificate_signed_by(base::ByteView machine, base::ByteView authority) {
  auto machine_cert = crypto::Certificate::parse(machine);
  auto authority_cert = crypto::Certificate::parse(authority);
  return machine_cert && authority_cert && machine_cert->is_signed_by(*authority_cert);
}

std::string describe_https_ask_with_dates(std::span<const base::Bytes> current_authorities,
                                          const Entry* entry, std::span<const std::string> names,
                                          std::uint64_t now_ms) {
  if (!entry) {
    return std::string(NO_CERTIFICATE_YET);
  }
  // A pending ask is reported ahead of certificates already held, even valid ones.
  if (entry->ask) {
    return asked_for_text(names);
  }
  for (const auto& der : entry->certs) {
    auto cert = parse_machine_certificate(der);
    // A certificate that ends exactly at now_ms counts as expired. Unreadable ones are passed
    // over, so one bad entry does not hide a good one.
    if (!cert || cert->not_after_ms <= now_ms) {
      continue;
    }
    for (const auto& authority : current_authorities) {
      if (certificate_signed_by(der, authority)) {
        // The first match in stored order wins, not the one that lasts longest. The text lists the
        // certificate's own names, which may differ from `names`.
        return certified_until_text(cert->names, cert->not_after_ms);
      }
    }
  }
  return std::string(NO_CERTIFICATE_YET);
}

} // namespace quorvel::proto
