#pragma once
// The certificate authority of an admin's device for the machines' HTTPS, as certificates:
// making one, reading keys and certificates, whether an authority issued a certificate, and
// signing a machine's certificate. Nothing here keeps state or touches a file; everything is
// CPU work that callers on the runtime run on its blocking pool.
//
//     authority   P-256, self-signed (ecdsa-with-SHA256); CN "Quorvel <name> <first domain>"
//                 (the name without C0 and C1 controls, cut to 48 characters), O "Quorvel";
//                 one day before now to 1825 days after; an authority with path length 0
//                 that signs certificates and lists, whose critical name constraints permit
//                 each network domain in order and exclude every IPv4 and IPv6 address
//     machine     the machine's key from its ask, CN the first name, the names as
//                 alternative names in order (IP addresses as such); one hour before now to
//                 60 days after; no authority, a TLS server's key usages
//     serials     16 random bytes, the first between 0x40 and 0x7F

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::uint64_t AUTHORITY_BACKDATE_MS = 86'400'000;
inline constexpr std::uint64_t AUTHORITY_LIFETIME_MS = 157'680'000'000;
inline constexpr std::uint64_t MACHINE_CERTIFICATE_BACKDATE_MS = 3'600'000;
inline constexpr std::uint64_t MACHINE_CERTIFICATE_LIFETIME_MS = 5'184'000'000;
inline constexpr std::size_t AUTHORITY_NAME_CHARACTERS = 48;
inline constexpr std::size_t CERTIFICATE_SERIAL_BYTES = 16;
// The start of the year 10000, which no certificate time can write.
inline constexpr std::uint64_t FIRST_UNWRITABLE_TIME_MS = 253'402'300'800'000;

inline constexpr std::string_view AUTHORITY_ORGANISATION = "Quorvel";
inline constexpr std::string_view MAKING_AUTHORITY_KEY = "making the authority's key";
inline constexpr std::string_view SIGNING_AUTHORITY = "signing the authority";
inline constexpr std::string_view READING_AUTHORITY_KEY = "reading the authority's key";
inline constexpr std::string_view READING_AUTHORITY = "reading the authority";
inline constexpr std::string_view READING_MACHINE_KEY = "reading the machine's key";
inline constexpr std::string_view CERTIFICATE_NAMES = "the names";
inline constexpr std::string_view SIGNING_CERTIFICATE = "signing the certificate";
inline constexpr std::string_view TIME_CANNOT_BE_WRITTEN = "a time that cannot be written";

// "an authority allows only the network's domains below ." and the private top-level label.
std::string authority_domains_refusal();

struct HttpsAuthority {
  // The private key as PKCS #8 PEM.
  std::string key_pem;
  // The authority certificate, DER.
  base::Bytes cert;

  friend bool operator==(const HttpsAuthority&, const HttpsAuthority&) = default;
};

// What the system reads out of a certificate.
struct CertificateFacts {
  // The dNSName entries of the alternative names, in order; empty when the extension is there
  // twice.
  std::vector<std::string> names;
  // The SubjectPublicKeyInfo as the certificate holds it.
  base::Bytes public_key;
  // The dNSName bases of the permitted subtrees, in order; empty when the name constraints
  // are there twice.
  std::vector<std::string> permitted;
  // Whole seconds times 1000; 0 for a time before 1970.
  std::uint64_t not_before_ms = 0;
  std::uint64_t not_after_ms = 0;

  friend bool operator==(const CertificateFacts&, const CertificateFacts&) = default;
};

// The name as an authority's common name carries it: without C0 and C1 controls, its first
// AUTHORITY_NAME_CHARACTERS code points.
std::string clean_authority_name(std::string_view name);

// A new authority for the network called `name` with `domains` (the current one first) at
// `now_ms`. Refuses with `authority_domains_refusal()` unless there is a domain and each is one
// label without a dot, a dot and the private top-level label.
base::Result<HttpsAuthority> make_https_authority(std::string_view name,
                                                  std::span<const std::string> domains,
                                                  std::uint64_t now_ms);

// The DER SubjectPublicKeyInfo of the public half of the PEM private key `key_pem`.
base::Result<base::Bytes> read_authority_key(std::string_view key_pem);

// Fails with "reading a certificate" when `cert` is not a certificate, "a certificate has
// something after it" when bytes follow it.
base::Result<CertificateFacts> read_certificate(base::ByteView cert);

// True only when both read as one certificate each, the issuer name of `cert` is the subject
// name of `authority` byte for byte and the key of `authority` verifies the signature.
bool is_signed_by(base::ByteView cert, base::ByteView authority);

// `ms` at whole seconds; fails from FIRST_UNWRITABLE_TIME_MS in the context
// TIME_CANNOT_BE_WRITTEN.
base::Result<std::chrono::sys_seconds> certificate_time(std::uint64_t ms);

// The facts of a certificate already read.
CertificateFacts facts_of_certificate(const crypto::Certificate& cert);

// An authority read once for signing many certificates, as a signing pass does.
class AuthoritySigner {
public:
  // Reads the key (context READING_AUTHORITY_KEY) and the certificate (READING_AUTHORITY).
  static base::Result<AuthoritySigner> open(std::string_view authority_key_pem,
                                            base::ByteView authority_cert);

  // `sign_machine_certificate` with this authority.
  base::Result<base::Bytes> sign(std::span<const std::string> names, base::ByteView machine_key,
                                 std::uint64_t now_ms) const;

private:
  AuthoritySigner(crypto::P256Key key, crypto::Certificate cert)
      : key_(std::make_shared<crypto::P256Key>(std::move(key))),
        cert_(std::make_shared<crypto::Certificate>(std::move(cert))) {}
  std::shared_ptr<const crypto::P256Key> key_;
  std::shared_ptr<const crypto::Certificate> cert_;
};

// A new machine certificate (DER) for `names` and the machine's key `machine_key` (DER
// SubjectPublicKeyInfo, as asks carry it), signed at `now_ms` by the authority of
// `authority_key_pem` and `authority_cert`. Each step fails in its context above.
base::Result<base::Bytes> sign_machine_certificate(std::string_view authority_key_pem,
                                                   base::ByteView authority_cert,
                                                   std::span<const std::string> names,
                                                   base::ByteView machine_key,
                                                   std::uint64_t now_ms);

} // namespace quorvel::mesh
