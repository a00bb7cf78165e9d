#include "quorvel/proto/https_authority.h"

#include "quorvel/proto/private_tld.h"

#include "x509_support.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/hex.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quorvel::proto {
namespace {

using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS,
                    crypto::OpensslDeleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using NameConstraintsPtr =
    std::unique_ptr<NAME_CONSTRAINTS,
                    crypto::OpensslDeleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;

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
  if (name.size() <= PRIVATE_TLD.size() + 1 || !name.ends_with(PRIVATE_TLD)) {
    return false;
  }
  const std::string_view rest = name.substr(0, name.size() - PRIVATE_TLD.size());
  if (!rest.ends_with('.')) {
    return false;
  }
  const std::string_view label = rest.substr(0, rest.size() - 1);
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_all_zero(const ASN1_OCTET_STRING* octets) {
  const auto bytes = detail::asn1_bytes(octets);
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Reads an extension's value as exactly one `d2i` structure, nothing after it.
template <class Ptr, class Parse> Ptr parse_whole(X509_EXTENSION* extension, Parse parse) {
  const auto value = detail::asn1_bytes(X509_EXTENSION_get_data(extension));
  const unsigned char* cursor = value.data();
  Ptr parsed(parse(&cursor, static_cast<long>(value.size())));
  if (!parsed || cursor != value.data() + value.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return parsed;
}

base::Result<void> check_basic_constraints(const X509* cert) {
  X509_EXTENSION* found = nullptr;
  int count = 0;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) == NID_basic_constraints) {
      found = extension;
      ++count;
    }
  }
  if (count != 1) {
    return refuse(NOT_AN_AUTHORITY);
  }
  auto constraints =
      parse_whole<BasicConstraintsPtr>(found, [](const unsigned char** in, long len) {
        return d2i_BASIC_CONSTRAINTS(nullptr, in, len);
      });
  if (!constraints || !constraints->ca) {
    return refuse(NOT_AN_AUTHORITY);
  }
  std::int64_t path_length = -1;
  if (!constraints->pathlen || ASN1_INTEGER_get_int64(&path_length, constraints->pathlen) != 1 ||
      path_length != 0) {
    ERR_clear_error();
    return refuse(MAY_SIGN_OTHER_AUTHORITIES);
  }
  return {};
}

// The permitted names of one name-constraints extension, or the refusal.
base::Result<std::vector<std::string>> read_name_constraints(X509_EXTENSION* extension) {
  auto constraints =
      parse_whole<NameConstraintsPtr>(extension, [](const unsigned char** in, long len) {
        return reinterpret_cast<NAME_CONSTRAINTS*>(
            ASN1_item_d2i(nullptr, in, len, ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
      });
  if (!constraints) {
    // The certificate's own structure is broken, not merely its policy.
    return refuse(NOT_A_CERTIFICATE);
  }

  const STACK_OF(GENERAL_SUBTREE)* permitted = constraints->permittedSubtrees;
  if (!permitted || sk_GENERAL_SUBTREE_num(permitted) == 0) {
    return refuse(ALLOWS_NO_NAMES);
  }
  std::vector<std::string> names;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(permitted); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(permitted, i)->base;
    if (base->type != GEN_DNS) {
      return base::Error(only_network_names_refusal(), base::ErrorKind::InvalidData);
    }
    const auto name = base::as_text(detail::asn1_bytes(base->d.dNSName));
    if (!is_network_domain(name)) {
      return base::Error(only_network_names_refusal(), base::ErrorKind::InvalidData);
    }
    names.emplace_back(name);
  }

  bool excludes_ipv4 = false;
  bool excludes_ipv6 = false;
  const STACK_OF(GENERAL_SUBTREE)* excluded = constraints->excludedSubtrees;
  for (int i = 0; excluded && i < sk_GENERAL_SUBTREE_num(excluded); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(excluded, i)->base;
    if (base->type != GEN_IPADD || !is_all_zero(base->d.iPAddress)) {
      continue;
    }
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(base->d.iPAddress));
    excludes_ipv4 = excludes_ipv4 || length == ANY_IPV4_SUBTREE_LEN;
    excludes_ipv6 = excludes_ipv6 || length == ANY_IPV6_SUBTREE_LEN;
  }
  if (!excludes_ipv4 || !excludes_ipv6) {
    return refuse(MUST_EXCLUDE_ALL_IP_ADDRESSES);
  }
  return names;
}

// Walks the extensions in order: each name-constraints extension must be critical, there
// may be only one, and its subtrees must be the network's.
base::Result<std::vector<std::string>> check_name_constraints(const X509* cert) {
  std::optional<std::vector<std::string>> names;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_name_constraints) {
      continue;
    }
    if (X509_EXTENSION_get_critical(extension) != 1) {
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

base::Result<std::string> subject_text(const X509* cert) {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return crypto::openssl_error().context("writing the subject as text");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(length, 0L)));
}

// The content octets of the serial's DER INTEGER without leading zero bytes.
base::Result<base::Bytes> serial_bytes(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  unsigned char* encoded = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &encoded);
  if (length <= 0) {
    return crypto::openssl_error().context("encoding the serial number");
  }
  const std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owner(
      encoded);
  auto content = detail::der_content(base::ByteView(encoded, static_cast<std::size_t>(length)));
  if (!content) {
    return refuse(NOT_A_CERTIFICATE);
  }
  const auto first =
      std::find_if(content->begin(), content->end(), [](std::uint8_t b) { return b != 0; });
  return base::Bytes(first, content->end());
}

std::string upper_hex(base::ByteView bytes) {
  std::string text = base::to_hex(bytes);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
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
  if (der.size() > MAX_AUTHORITY_CERT_LEN) {
    return refuse(CERTIFICATE_TOO_LARGE);
  }
  auto cert = detail::parse_one_certificate(der);
  if (!cert) {
    return refuse(cert.error() == detail::CertificateParse::NotACertificate
                      ? NOT_A_CERTIFICATE
                      : SOMETHING_FOLLOWS_CERTIFICATE);
  }
  if (auto checked = check_basic_constraints(cert->get()); !checked) {
    return std::move(checked.error());
  }
  auto names = check_name_constraints(cert->get());
  if (!names) {
    return std::move(names.error());
  }
  if (domains) {
    for (const auto& name : *names) {
      if (std::find(domains->begin(), domains->end(), name) == domains->end()) {
        return base::Error(foreign_domain_refusal(name), base::ErrorKind::InvalidData);
      }
    }
  }
  auto subject = subject_text(cert->get());
  if (!subject) {
    return std::move(subject.error());
  }
  if (subject->find(AUTHORITY_SUBJECT_WORD) == std::string::npos) {
    return refuse(NOT_ONE_OF_QUORVELS);
  }
  auto serial = serial_bytes(cert->get());
  if (!serial) {
    return std::move(serial.error());
  }
  if (serial->size() < MIN_SERIAL_BYTES || serial->size() > MAX_SERIAL_BYTES) {
    return refuse(SERIAL_NUMBER_LENGTH);
  }

  auto thumbprint = detail::sha1(der);
  if (!thumbprint) {
    return std::move(thumbprint.error());
  }
  return NetworkAuthority{base::to_hex(*serial), upper_hex(*thumbprint), std::move(*names)};
}

bool is_current_authority(const Authority& authority, std::span<const EndpointId> admin_devices,
                          std::span<const std::string> domains) {
  if (std::find(admin_devices.begin(), admin_devices.end(), authority.by) == admin_devices.end()) {
    return false;
  }
  return check_network_authority(authority.cert, domains).has_value();
}

} // namespace quorvel::proto
