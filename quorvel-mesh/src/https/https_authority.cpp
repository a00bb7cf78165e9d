/*
 * Makes a network's HTTPS authority, signs machine certificates with it, and reads certificates
 * back into plain facts. Both kinds of certificate get a fresh random serial and a validity
 * computed from `now_ms`, with the start moved back and the end refused if it cannot be written.
 * Signing needs a signer opened from the authority's key and certificate; an open signer can sign
 * repeatedly, and a helper opens one for a single certificate.
 */
#include "quorvel/mesh/https/https_authority.h"

#include "quorvel/proto/https_certificate.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/certificate_issue.h"
#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/random.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/saturating.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvel::mesh {
namespace {

using std::chrono::sys_seconds;

// The mask must follow the random fill. It turns a first byte of 0xFF into 0x7F and 0x00 into
// 0x40, so six of its bits stay random and the serial keeps its full length.
base::Bytes new_serial() {
  base::Bytes serial(CERTIFICATE_SERIAL_BYTES);
  crypto::random_bytes(serial);
  // Positive and never shortened by a leading zero: 0b01xxxxxx.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x3F) | 0x40);
  return serial;
}

// Accepts exactly one label before the private suffix. If the suffix were .tld, home.tld would
// pass, while .tld has no label and a.home.tld has two.
bool is_network_domain(std::string_view domain) {
  const std::string suffix = fmt::format(".{}", proto::PRIVATE_TLD);
  if (domain.size() <= suffix.size() || !domain.ends_with(suffix)) {
    return false;
  }
  return domain.substr(0, domain.size() - suffix.size()).find('.') == std::string_view::npos;
}

// A missing time or one before 1970 becomes 0. The multiplication saturates, so a far future time
// cannot wrap round to an early one.
std::uint64_t ms_of(std::optional<sys_seconds> time) {
  if (!time || time->time_since_epoch().count() < 0) {
    return 0;
  }
  return base::saturating_mul(static_cast<std::uint64_t>(time->time_since_epoch().count()),
                              std::uint64_t{1000});
}

// The validity of a certificate made at `now_ms`.
base::Result<std::pair<sys_seconds, sys_seconds>>
validity(std::uint64_t now_ms, std::uint64_t backdate_ms, std::uint64_t lifetime_ms) {
  // The times are unsigned, so a clock below the backdate would wrap on subtraction. With `now_ms`
  // 1000 and a backdate of 5000, the start is 0.
  auto not_before = certificate_time(now_ms > backdate_ms ? now_ms - backdate_ms : 0);
  if (!not_before) {
    return std::move(not_before.error());
  }
  // An overflowing end saturates at the largest value, which `certificate_time` refuses, so
  // overflow gives an error and not a short validity.
  auto not_after = certificate_time(base::saturating_add(now_ms, lifetime_ms));
  if (!not_after) {
    return std::move(not_after.error());
  }
  return std::pair{*not_before, *not_after};
}

} // namespace

std::string authority_domains_refusal() {
  return fmt::format("an authority allows only the network's domains below .{}",
                     proto::PRIVATE_TLD);
}

// Counts code points, not bytes, so a character is never cut in half. Control characters are
// dropped without using up the limit: with a limit of 3, a, tab, b, c, d gives abc.
// `next_code_point` moves `at` forward, which is why the loop has no step of its own.
std::string clean_authority_name(std::string_view name) {
  std::string cleaned;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < name.size() && kept < AUTHORITY_NAME_CHARACTERS;) {
    const char32_t c = base::next_code_point(name, at);
    if (!base::is_control(c)) {
      base::append_code_point(cleaned, c);
      ++kept;
    }
  }
  return cleaned;
}

// The bound itself is already refused. Parts of a second are cut off, so 1999 ms becomes 1 s.
base::Result<std::chrono::sys_seconds> certificate_time(std::uint64_t ms) {
  if (ms >= FIRST_UNWRITABLE_TIME_MS) {
    return base::Error("timestamp is out of range", base::ErrorKind::InvalidInput)
        .context("{}", TIME_CANNOT_BE_WRITTEN);
  }
  return sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(ms / 1000)));
}

// Each call generates a new key, so two calls with the same input give unrelated authorities. The
// result carries the private key as PEM beside the certificate.
base::Result<HttpsAuthority> make_https_authority(std::string_view name,
                                                  std::span<const std::string> domains,
                                                  std::uint64_t now_ms) {
  // The test for no domains also protects `domains.front()` below. The checked domains become the
  // permitted DNS names of the authority.
  if (domains.empty() || !std::ranges::all_of(domains, is_network_domain)) {
    return base::Error(authority_domains_refusal(), base::ErrorKind::InvalidInput);
  }
  auto key = crypto::P256Key::generate();
  if (!key) {
    return std::move(key.error()).context("{}", MAKING_AUTHORITY_KEY);
  }
  auto times = validity(now_ms, AUTHORITY_BACKDATE_MS, AUTHORITY_LIFETIME_MS);
  if (!times) {
    return std::move(times.error());
  }
  crypto::AuthorityCertificateSpec spec;
  spec.common_name =
      fmt::format("{} {} {}", AUTHORITY_ORGANISATION, clean_authority_name(name), domains.front());
  spec.organisation = std::string(AUTHORITY_ORGANISATION);
  spec.permitted_dns.assign(domains.begin(), domains.end());
  spec.serial = new_serial();
  spec.not_before = times->first;
  spec.not_after = times->second;
  auto cert = crypto::make_authority_certificate(*key, spec);
  if (!cert) {
    return std::move(cert.error()).context("{}", SIGNING_AUTHORITY);
  }
  return HttpsAuthority{key->private_pem(), std::move(*cert)};
}

// Proves that the PEM can be read, and gives out only the public half of the key.
base::Result<base::Bytes> read_authority_key(std::string_view key_pem) {
  auto key = crypto::P256Key::from_pem(key_pem);
  if (!key) {
    return std::move(key.error()).context("{}", READING_AUTHORITY_KEY);
  }
  return key->public_key_der();
}

base::Result<CertificateFacts> read_certificate(base::ByteView cert) {
  auto parsed = crypto::Certificate::parse(cert);
  if (!parsed) {
    // Trailing bytes get a message of their own, replacing the parser's error. Other failures keep
    // their cause and gain a context.
    const auto* why = parsed.error().reason<crypto::CertificateParse>();
    if (why != nullptr && *why == crypto::CertificateParse::TrailingBytes) {
      return base::Error(std::string(proto::CERTIFICATE_HAS_TRAILING_BYTES),
                         base::ErrorKind::InvalidData);
    }
    return std::move(parsed.error()).context("{}", proto::UNREADABLE_CERTIFICATE);
  }
  return facts_of_certificate(*parsed);
}

// Never fails: what is missing or unreadable leaves an empty list or a time of 0, so callers must
// treat those values as unknown.
CertificateFacts facts_of_certificate(const crypto::Certificate& parsed) {
  CertificateFacts facts;
  if (auto alternatives = parsed.subject_alt_names()) {
    for (const crypto::GeneralName& entry : *alternatives) {
      if (entry.kind == crypto::GeneralName::Kind::Dns) {
        facts.names.emplace_back(base::as_text(entry.value));
      }
    }
  }
  const std::vector<crypto::Extension> extensions = parsed.extensions();
  const auto is_constraints = [](const crypto::Extension& extension) {
    return extension.kind == crypto::ExtensionKind::NameConstraints;
  };
  // Constraints are read only when the extension occurs exactly once. An empty `permitted` can
  // therefore mean that it is absent, repeated, unreadable or without DNS entries.
  if (std::ranges::count_if(extensions, is_constraints) == 1) {
    const auto found = std::ranges::find_if(extensions, is_constraints);
    if (auto constraints = crypto::parse_name_constraints(found->value)) {
      for (const crypto::GeneralName& entry : constraints->permitted) {
        if (entry.kind == crypto::GeneralName::Kind::Dns) {
          facts.permitted.emplace_back(base::as_text(entry.value));
        }
      }
    }
  }
  facts.public_key = parsed.public_key_der();
  facts.not_before_ms = ms_of(parsed.not_before());
  facts.not_after_ms = ms_of(parsed.not_after());
  return facts;
}

// False also covers a certificate or an authority that cannot be parsed.
bool is_signed_by(base::ByteView cert, base::ByteView authority) {
  auto machine = crypto::Certificate::parse(cert);
  auto issuer = crypto::Certificate::parse(authority);
  return machine && issuer && machine->is_issued_exactly_by(*issuer);
}

base::Result<AuthoritySigner> AuthoritySigner::open(std::string_view authority_key_pem,
                                                    base::ByteView authority_cert) {
  auto key = crypto::P256Key::from_pem(authority_key_pem);
  if (!key) {
    return std::move(key.error()).context("{}", READING_AUTHORITY_KEY);
  }
  auto authority = crypto::Certificate::parse(authority_cert);
  if (!authority) {
    return std::move(authority.error()).context("{}", READING_AUTHORITY);
  }
  // The usage value is not kept. Reading it here makes an authority with an unreadable key usage
  // fail on opening, before anything is signed.
  if (auto usage = authority->key_usage(); !usage) {
    return std::move(usage.error()).context("{}", READING_AUTHORITY);
  }
  return AuthoritySigner(std::move(*key), std::move(*authority));
}

// `machine_key` is the machine's public key in DER; its private key is not needed. The names are
// taken as given, so whether they belong to the machine must be settled by the caller.
base::Result<base::Bytes> AuthoritySigner::sign(std::span<const std::string> names,
                                                base::ByteView machine_key,
                                                std::uint64_t now_ms) const {
  auto subject_key = crypto::PublicKey::from_der(machine_key);
  if (!subject_key) {
    return std::move(subject_key.error()).context("{}", READING_MACHINE_KEY);
  }
  auto times = validity(now_ms, MACHINE_CERTIFICATE_BACKDATE_MS, MACHINE_CERTIFICATE_LIFETIME_MS);
  if (!times) {
    return std::move(times.error());
  }
  crypto::ServerCertificateSpec spec;
  // The first name doubles as the common name. The test keeps `front()` from being called on an
  // empty span.
  spec.common_name = names.empty() ? std::string() : names.front();
  spec.names.assign(names.begin(), names.end());
  spec.serial = new_serial();
  spec.not_before = times->first;
  spec.not_after = times->second;
  auto cert = crypto::sign_server_certificate(*key_, *cert_, *subject_key, spec);
  if (!cert) {
    // The reason is read before the error is moved out below. It decides whether the context
    // blames the names or the signing.
    const auto* why = cert.error().reason<crypto::IssueFailure>();
    const bool names_failed = why != nullptr && *why == crypto::IssueFailure::Names;
    return std::move(cert.error())
        .context("{}", names_failed ? CERTIFICATE_NAMES : SIGNING_CERTIFICATE);
  }
  return std::move(*cert);
}

// Parses the key and the authority on each call. To sign several certificates, open one
// `AuthoritySigner` and reuse it.
base::Result<base::Bytes> sign_machine_certificate(std::string_view authority_key_pem,
                                                   base::ByteView authority_cert,
                                                   std::span<const std::string> names,
                                                   base::ByteView machine_key,
                                                   std::uint64_t now_ms) {
  auto signer = AuthoritySigner::open(authority_key_pem, authority_cert);
  if (!signer) {
    return std::move(signer.error());
  }
  return signer->sign(names, machine_key, now_ms);
}

} // namespace quorvel::mesh
