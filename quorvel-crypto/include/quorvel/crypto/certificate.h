#pragma once
// Reading X.509 certificates over OpenSSL: one DER certificate, its extensions in their own
// terms, whether an issuer's key signed it, and its SHA-1 thumbprint. What a certificate must
// hold to be trusted for something is the caller's rule; this only reads.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {

// Why bytes are not one certificate: the reason of `Certificate::parse`'s error.
enum class CertificateParse { NotACertificate, TrailingBytes };
inline constexpr std::string_view NOT_A_DER_CERTIFICATE = "not a DER certificate";
inline constexpr std::string_view BYTES_AFTER_CERTIFICATE = "bytes follow the certificate";

// The extensions that the system reads; every other one is Other.
enum class ExtensionKind { BasicConstraints, NameConstraints, SubjectAltName, Other };

struct Extension {
  ExtensionKind kind = ExtensionKind::Other;
  bool critical = false;
  // The extension's DER value.
  base::Bytes value;
};

// A name of a subject-alternative-names list or of a name-constraints subtree.
struct GeneralName {
  enum class Kind { Dns, IpAddress, Other };
  Kind kind = Kind::Other;
  // A DNS name's bytes; an address's bytes (in a subtree, the address and then its mask);
  // empty for other kinds.
  base::Bytes value;

  friend bool operator==(const GeneralName&, const GeneralName&) = default;
};

struct BasicConstraints {
  bool authority = false;
  // The path length limit; nothing when there is none or it does not fit 64 bits.
  std::optional<std::int64_t> path_length;
};

struct NameConstraints {
  std::vector<GeneralName> permitted;
  std::vector<GeneralName> excluded;
};

// The value of a basic-constraints or name-constraints extension, read as exactly one such
// structure with nothing after it; nothing when it is not one.
std::optional<BasicConstraints> parse_basic_constraints(base::ByteView value);
std::optional<NameConstraints> parse_name_constraints(base::ByteView value);

inline constexpr std::size_t SHA1_BYTES = 20;
// SHA-1 over a whole DER certificate, the name machines' root stores give a certificate.
// Fails (kind Other) only when OpenSSL does.
base::Result<std::array<std::uint8_t, SHA1_BYTES>> certificate_thumbprint(base::ByteView der);

// One parsed certificate; move-only, it owns OpenSSL's copy.
class Certificate {
public:
  // Reads `der` as exactly one certificate. Fails with kind InvalidData, the text above and
  // the `CertificateParse` as the error's reason. OpenSSL's error queue is left empty.
  static base::Result<Certificate> parse(base::ByteView der);

  // Every extension, in certificate order.
  std::vector<Extension> extensions() const;
  // The subject in the text form of RFC 2253 ("CN=test,O=Quorvel"). Fails (kind Other) only
  // when OpenSSL does.
  base::Result<std::string> subject_text() const;
  // The content octets of the serial number's DER INTEGER, as written. Fails with kind
  // InvalidData when it is no INTEGER, kind Other when OpenSSL fails.
  base::Result<base::Bytes> serial_number() const;
  // The start and the end of the validity; nothing when the time does not read.
  std::optional<std::chrono::sys_seconds> not_before() const;
  std::optional<std::chrono::sys_seconds> not_after() const;
  // The key usage bits (X509v3 KU_* values); none without the extension. Fails with kind
  // InvalidData when the extension is broken or appears twice.
  base::Result<std::optional<std::uint32_t>> key_usage() const;
  // The subject alternative names in certificate order; none without the extension, nothing
  // when it is broken or appears twice.
  std::optional<std::vector<GeneralName>> subject_alt_names() const;
  // Whether the key of `issuer` verifies this certificate's signature.
  bool is_signed_by(const Certificate& issuer) const;
  // Whether `issuer` issued this certificate: this certificate's issuer is its subject and its
  // key verifies the signature.
  bool is_issued_by(const Certificate& issuer) const;
  // `is_issued_by` with the names compared as their DER bytes rather than OpenSSL's
  // canonical form, which folds case and white space.
  bool is_issued_exactly_by(const Certificate& issuer) const;
  // The subject's public key as a DER SubjectPublicKeyInfo; empty when OpenSSL cannot write it.
  base::Bytes public_key_der() const;

  // OpenSSL's certificate, owned by this object.
  X509* native_handle() const { return cert_.get(); }

private:
  explicit Certificate(X509Ptr cert) : cert_(std::move(cert)) {}

  X509Ptr cert_;
};

} // namespace quorvel::crypto
