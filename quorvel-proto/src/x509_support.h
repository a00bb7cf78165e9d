#pragma once
// X.509 helpers shared by the HTTPS authority check, the machine certificates and the root
// store look-up.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <openssl/asn1.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

namespace quorvel::proto::detail {

enum class CertificateParse { NotACertificate, TrailingBytes };

// Reads `der` as exactly one X.509 certificate. OpenSSL's error queue is left empty.
std::expected<crypto::X509Ptr, CertificateParse> parse_one_certificate(base::ByteView der);

// The bytes of an ASN.1 string; empty for none. Borrowed from `string`.
base::ByteView asn1_bytes(const ASN1_STRING* string);

// The content octets of one DER element that fills all of `element`, or nothing when the
// element's header is broken or its length disagrees.
std::optional<base::ByteView> der_content(base::ByteView element);

inline constexpr std::size_t SHA1_BYTES = 20;
base::Result<std::array<std::uint8_t, SHA1_BYTES>> sha1(base::ByteView data);

} // namespace quorvel::proto::detail
