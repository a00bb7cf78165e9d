#include "quorvel/proto/https_certificate.h"

#include "x509_support.h"

#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace quorvel::proto {
namespace {

using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, crypto::OpensslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string joined(std::span<const std::string> names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// Milliseconds since 1970 of an ASN.1 time; before 1970 counts as 0.
std::optional<std::uint64_t> unix_ms(const ASN1_TIME* time) {
  std::tm fields{};
  if (ASN1_TIME_to_tm(time, &fields) != 1) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year(fields.tm_year + 1900), month(fields.tm_mon + 1),
                            day(fields.tm_mday)};
  const auto at =
      sys_days(date) + hours(fields.tm_hour) + minutes(fields.tm_min) + seconds(fields.tm_sec);
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string utc_date(std::uint64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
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
  auto cert = detail::parse_one_certificate(der);
  if (!cert) {
    return base::Error(std::string(cert.error() == detail::CertificateParse::NotACertificate
                                       ? UNREADABLE_CERTIFICATE
                                       : CERTIFICATE_HAS_TRAILING_BYTES),
                       base::ErrorKind::InvalidData);
  }
  MachineCertificate read;
  const auto not_after = unix_ms(X509_get0_notAfter(cert->get()));
  if (!not_after) {
    ERR_clear_error();
    return base::Error(std::string(UNREADABLE_CERTIFICATE), base::ErrorKind::InvalidData);
  }
  read.not_after_ms = *not_after;

  int critical = 0;
  GeneralNamesPtr alternatives(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert->get(), NID_subject_alt_name, &critical, nullptr)));
  // -1: no such extension. Anything else without a value is a broken or repeated one.
  if (!alternatives && critical != -1) {
    ERR_clear_error();
    return base::Error(std::string(UNREADABLE_CERTIFICATE), base::ErrorKind::InvalidData);
  }
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    if (name->type == GEN_DNS) {
      read.names.emplace_back(base::as_text(detail::asn1_bytes(name->d.dNSName)));
    }
  }
  return read;
}

bool certificate_signed_by(base::ByteView machine, base::ByteView authority) {
  auto machine_cert = detail::parse_one_certificate(machine);
  auto authority_cert = detail::parse_one_certificate(authority);
  if (!machine_cert || !authority_cert) {
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(authority_cert->get());
  const bool verified = key && X509_verify(machine_cert->get(), key) == 1;
  ERR_clear_error();
  return verified;
}

std::string describe_https_ask_with_dates(std::span<const base::Bytes> current_authorities,
                                          const Entry* entry, std::span<const std::string> names,
                                          std::uint64_t now_ms) {
  if (!entry) {
    return std::string(NO_CERTIFICATE_YET);
  }
  if (entry->ask) {
    return asked_for_text(names);
  }
  for (const auto& der : entry->certs) {
    auto cert = parse_machine_certificate(der);
    if (!cert || cert->not_after_ms <= now_ms) {
      continue;
    }
    for (const auto& authority : current_authorities) {
      if (certificate_signed_by(der, authority)) {
        return certified_until_text(cert->names, cert->not_after_ms);
      }
    }
  }
  return std::string(NO_CERTIFICATE_YET);
}

} // namespace quorvel::proto
