/*
 * Reads DER X.509 certificates through OpenSSL and hands their fields out as the library's own
 * types. Certificate::parse takes the bytes and keeps the OpenSSL object; the accessors read from
 * it and copy what they return, since OpenSSL's pointers stay tied to that object. Extension
 * values can be listed raw and then given to the two free parsers, which accept one whole
 * structure and nothing after it. OpenSSL's error queue is shared by all calls on a thread, so
 * failures are either turned into an error from it or cleared, lest a later call report them.
 */
#include "quorvel/crypto/certificate.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace quorvel::crypto {
namespace {

using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, OpensslDeleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;

// The bytes of an ASN.1 string; empty for none. Borrowed from `string`.
base::ByteView asn1_bytes(const ASN1_STRING* string) {
  // The length is a signed int, so zero and below are ruled out before the cast to size_t.
  if (!string || ASN1_STRING_length(string) <= 0) {
    return {};
  }
  return {ASN1_STRING_get0_data(string), static_cast<std::size_t>(ASN1_STRING_length(string))};
}

// The content octets of one DER element that fills all of `element`, or nothing when the
// element's header is broken or its length disagrees.
std::optional<base::ByteView> der_content(base::ByteView element) {
  // Tag and first length byte are the least an element can have; the tag itself is not checked.
  if (element.size() < 2) {
    return std::nullopt;
  }
  std::size_t header = 2;
  std::size_t length = element[1];
  // The long form: the low seven bits count the length bytes that follow. For 30 82 01 0A that is
  // two bytes, the length is 0x010A = 266, the header 4, and the element must be 270 bytes.
  if (length & 0x80) {
    const std::size_t length_bytes = length & 0x7f;
    // A count of zero is BER's indefinite length, which DER does not allow. More bytes than a
    // size_t holds would shift the leading ones out of `length`.
    if (length_bytes == 0 || length_bytes > sizeof(std::size_t) ||
        element.size() < 2 + length_bytes) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      length = (length << 8) | element[2 + i];
    }
    header += length_bytes;
  }
  // The checks above keep the header within the element, so this subtraction cannot wrap, whereas
  // adding header and a huge claimed length could.
  if (element.size() - header != length) {
    return std::nullopt;
  }
  return element.subspan(header);
}

// Reads `value` as exactly one `d2i` structure, nothing after it.
template <class Ptr, class Parse> Ptr parse_whole(base::ByteView value, Parse parse) {
  // The d2i functions move the cursor past what they consumed and ignore the rest, so comparing it
  // with the end is what detects trailing bytes. In that case `parsed` frees the structure on
  // return.
  const unsigned char* cursor = value.data();
  Ptr parsed(parse(&cursor, static_cast<long>(value.size())));
  if (!parsed || cursor != value.data() + value.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return parsed;
}

base::Bytes copy_of(base::ByteView bytes) {
  return base::Bytes(bytes.begin(), bytes.end());
}

// Kinds other than DNS and IP keep their place in the list but lose their bytes, so a caller can
// still tell that such a name was present. Address bytes are copied raw: in a name constraint the
// mask follows the address.
GeneralName general_name(const GENERAL_NAME* name) {
  switch (name->type) {
  case GEN_DNS:
    return {GeneralName::Kind::Dns, copy_of(asn1_bytes(name->d.dNSName))};
  case GEN_IPADD:
    return {GeneralName::Kind::IpAddress, copy_of(asn1_bytes(name->d.iPAddress))};
  default:
    return {GeneralName::Kind::Other, {}};
  }
}

// Either subtree list of a name constraint may be absent, in which case OpenSSL leaves a null
// stack and the result is empty.
std::vector<GeneralName> subtree_names(const STACK_OF(GENERAL_SUBTREE) * subtrees) {
  std::vector<GeneralName> names;
  for (int i = 0; subtrees && i < sk_GENERAL_SUBTREE_num(subtrees); ++i) {
    names.push_back(general_name(sk_GENERAL_SUBTREE_value(subtrees, i)->base));
  }
  return names;
}

// Computed with calendar arithmetic in UTC, so the machine's time zone plays no part.
std::optional<std::chrono::sys_seconds> seconds_of(const ASN1_TIME* time) {
  std::tm fields{};
  if (ASN1_TIME_to_tm(time, &fields) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is January 2024.
  const year_month_day date{year(fields.tm_year + 1900), month(fields.tm_mon + 1),
                            day(fields.tm_mday)};
  return sys_days(date) + hours(fields.tm_hour) + minutes(fields.tm_min) + seconds(fields.tm_sec);
}

// A name's DER encoding; empty when OpenSSL cannot write it, which no written name equals.
base::Bytes name_der(const X509_NAME* name) {
  const unsigned char* encoded = nullptr;
  std::size_t length = 0;
  // `encoded` points into the name itself, so it is copied and not freed.
  if (X509_NAME_get0_der(name, &encoded, &length) != 1) {
    ERR_clear_error();
    return {};
  }
  return base::Bytes(encoded, encoded + length);
}

ExtensionKind extension_kind(X509_EXTENSION* extension) {
  switch (OBJ_obj2nid(X509_EXTENSION_get_object(extension))) {
  case NID_basic_constraints:
    return ExtensionKind::BasicConstraints;
  case NID_name_constraints:
    return ExtensionKind::NameConstraints;
  case NID_subject_alt_name:
    return ExtensionKind::SubjectAltName;
  default:
    return ExtensionKind::Other;
  }
}

} // namespace

// `value` is what Certificate::extensions() gives as an extension's value: the DER inside the
// OCTET STRING, without that wrapper.
std::optional<BasicConstraints> parse_basic_constraints(base::ByteView value) {
  auto constraints =
      parse_whole<BasicConstraintsPtr>(value, [](const unsigned char** in, long len) {
        return d2i_BASIC_CONSTRAINTS(nullptr, in, len);
      });
  if (!constraints) {
    return std::nullopt;
  }
  BasicConstraints read;
  // OpenSSL holds a DER TRUE as 255, hence the test against 0 and not 1.
  read.authority = constraints->ca != 0;
  std::int64_t path_length = 0;
  if (constraints->pathlen) {
    if (ASN1_INTEGER_get_int64(&path_length, constraints->pathlen) == 1) {
      read.path_length = path_length;
    } else {
      ERR_clear_error();
    }
  }
  return read;
}

std::optional<NameConstraints> parse_name_constraints(base::ByteView value) {
  auto constraints = parse_whole<NameConstraintsPtr>(value, [](const unsigned char** in, long len) {
    // OpenSSL declares no d2i function for this type, so the generic decoder runs on its template
    // and the untyped result is cast.
    return reinterpret_cast<NAME_CONSTRAINTS*>(
        ASN1_item_d2i(nullptr, in, len, ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
  });
  if (!constraints) {
    return std::nullopt;
  }
  return NameConstraints{subtree_names(constraints->permittedSubtrees),
                         subtree_names(constraints->excludedSubtrees)};
}

// Hashes the bytes exactly as given, without parsing them, so the caller must pass the whole
// encoding and nothing more.
base::Result<std::array<std::uint8_t, SHA1_BYTES>> certificate_thumbprint(base::ByteView der) {
  std::array<std::uint8_t, SHA1_BYTES> digest{};
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    return openssl_error().context("computing SHA-1");
  }
  return digest;
}

// The two failures carry different reasons, so a caller can tell bytes that are no certificate
// from a certificate with something after it. On success the pointer is not null, which the
// accessors rely on.
base::Result<Certificate> Certificate::parse(base::ByteView der) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) {
    // Nothing the caller can act on beyond "not a certificate"; stale entries would only
    // confuse a later OpenSSL error.
    ERR_clear_error();
    return base::Error(std::string(NOT_A_DER_CERTIFICATE), base::ErrorKind::InvalidData)
        .with_reason(CertificateParse::NotACertificate);
  }
  if (cursor != der.data() + der.size()) {
    return base::Error(std::string(BYTES_AFTER_CERTIFICATE), base::ErrorKind::InvalidData)
        .with_reason(CertificateParse::TrailingBytes);
  }
  return Certificate(std::move(cert));
}

// Keeps the certificate's order and any repeated extension, unlike key_usage() and
// subject_alt_names(), which treat a repeat as broken.
std::vector<Extension> Certificate::extensions() const {
  std::vector<Extension> extensions;
  for (int i = 0; i < X509_get_ext_count(cert_.get()); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert_.get(), i);
    extensions.push_back({extension_kind(extension), X509_EXTENSION_get_critical(extension) == 1,
                          copy_of(asn1_bytes(X509_EXTENSION_get_data(extension)))});
  }
  return extensions;
}

base::Result<std::string> Certificate::subject_text() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert_.get()), 0, XN_FLAG_RFC2253) < 0) {
    return openssl_error().context("writing the subject as text");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The text belongs to the BIO and is not taken as null-terminated, so it is copied by length
  // before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(std::max(length, 0L)));
}

// Returns the content octets of the INTEGER, including a leading zero that keeps it positive:
// serial 128 is encoded as 02 02 00 80 and comes back as 00 80.
base::Result<base::Bytes> Certificate::serial_number() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
  unsigned char* encoded = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself; `owner` below releases it on every
  // path, so the content must be copied before returning.
  const int length = i2d_ASN1_INTEGER(serial, &encoded);
  if (length <= 0) {
    return openssl_error().context("encoding the serial number");
  }
  const std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owner(
      encoded);
  auto content = der_content(base::ByteView(encoded, static_cast<std::size_t>(length)));
  if (!content) {
    return base::Error("the serial number is no DER integer", base::ErrorKind::InvalidData);
  }
  return copy_of(*content);
}

std::optional<std::chrono::sys_seconds> Certificate::not_before() const {
  return seconds_of(X509_get0_notBefore(cert_.get()));
}

std::optional<std::chrono::sys_seconds> Certificate::not_after() const {
  return seconds_of(X509_get0_notAfter(cert_.get()));
}

// Three outcomes: an error for an extension that is broken or repeated, an empty optional when
// there is none, and otherwise the bits. A present extension with no bits set gives 0, which
// differs from having none.
base::Result<std::optional<std::uint32_t>> Certificate::key_usage() const {
  int critical = 0;
  std::unique_ptr<ASN1_BIT_STRING, OpensslDeleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>> bits(
      static_cast<ASN1_BIT_STRING*>(
          X509_get_ext_d2i(cert_.get(), NID_key_usage, &critical, nullptr)));
  if (!bits) {
    ERR_clear_error();
    // -1: no such extension; anything else is a broken or repeated one.
    if (critical == -1) {
      return std::optional<std::uint32_t>{};
    }
    return base::Error("the key usage does not read", base::ErrorKind::InvalidData);
  }
  std::uint32_t usage = 0;
  for (int bit = 0; bit < 9; ++bit) {
    if (ASN1_BIT_STRING_get_bit(bits.get(), bit) != 0) {
      // KU_* numbers bit 0 as 0x80, bit 7 as 0x01 and bit 8 (decipherOnly) as 0x8000.
      usage |= bit < 8 ? (0x80u >> bit) : 0x8000u;
    }
  }
  return std::optional<std::uint32_t>{usage};
}

// Here nullopt means the extension could not be read, while a certificate without one gives an
// empty list. Callers must not treat the two alike.
std::optional<std::vector<GeneralName>> Certificate::subject_alt_names() const {
  int critical = 0;
  GeneralNamesPtr alternatives(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, &critical, nullptr)));
  // -1: no such extension. Anything else without a value is a broken or repeated one.
  if (!alternatives) {
    ERR_clear_error();
    if (critical != -1) {
      return std::nullopt;
    }
    return std::vector<GeneralName>{};
  }
  std::vector<GeneralName> names;
  for (int i = 0; i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
    names.push_back(general_name(sk_GENERAL_NAME_value(alternatives.get(), i)));
  }
  return names;
}

// Checks only the signature against the issuer's key; names, dates and the issuer's right to sign
// are left to the caller. A key OpenSSL cannot decode counts as not signed.
bool Certificate::is_signed_by(const Certificate& issuer) const {
  EVP_PKEY* key = X509_get0_pubkey(issuer.cert_.get());
  const bool verified = key && X509_verify(cert_.get(), key) == 1;
  ERR_clear_error();
  return verified;
}

// X509_NAME_cmp compares canonical forms, so names that differ only in letter case or spacing can
// still match. The cheap name test runs first and spares the signature check.
bool Certificate::is_issued_by(const Certificate& issuer) const {
  return X509_NAME_cmp(X509_get_issuer_name(cert_.get()),
                       X509_get_subject_name(issuer.cert_.get())) == 0 &&
         is_signed_by(issuer);
}

// Stricter than is_issued_by: the names must match byte for byte in DER. The empty test matters
// because name_der returns empty on failure, and two failures would otherwise compare equal.
bool Certificate::is_issued_exactly_by(const Certificate& issuer) const {
  const base::Bytes issuer_name = name_der(X509_get_issuer_name(cert_.get()));
  return !issuer_name.empty() &&
         issuer_name == name_der(X509_get_subject_name(issuer.cert_.get())) && is_signed_by(issuer);
}

base::Bytes Certificate::public_key_der() const {
  // The first call only measures; the second writes into a buffer of that size and moves `out`
  // along, which is why it gets a copy of the pointer. An empty result means the key could not be
  // encoded.
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert_.get()), nullptr);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  base::Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_PUBKEY(X509_get0_pubkey(cert_.get()), &out);
  return der;
}

} // namespace quorvel::crypto
