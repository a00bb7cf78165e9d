/*
 * Builds certificates and certificate requests for tests. Most extension contents are put together
 * by a small DER writer and handed to OpenSSL as opaque octets, so a test can place unusual values
 * in a certificate. make_x509 turns a spec into a signed certificate; the self-signed helpers and
 * TestAuthority call it with different keys and issuers and encode the result. Failed key
 * generation and signing are recorded as gtest failures rather than returned.
 */
#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace quorvel::crypto::testing {
namespace {

// Other has no number of its own; NID_undef tells make_x509 to use a private object identifier
// instead.
int nid_of(ExtensionKind kind) {
  switch (kind) {
  case ExtensionKind::BasicConstraints:
    return NID_basic_constraints;
  case ExtensionKind::NameConstraints:
    return NID_name_constraints;
  case ExtensionKind::SubjectAltName:
    return NID_subject_alt_name;
  case ExtensionKind::Other:
    return NID_undef;
  }
  return NID_undef;
}

} // namespace

// Lengths below 0x80 take one byte. Longer ones take 0x80 plus the count of length bytes, then the
// length with its high byte first: 200 bytes of content give 81 c8, and 300 give 82 01 2c.
base::Bytes der(std::uint8_t tag, base::ByteView content) {
  base::Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    base::Bytes length;
    for (std::size_t n = content.size(); n > 0; n >>= 8) {
      length.insert(length.begin(), static_cast<std::uint8_t>(n));
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

base::Bytes concat(const std::vector<base::Bytes>& parts) {
  base::Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Context tag 2 of a GeneralName marks a DNS name; tag 7, written 0x87, marks an IP address.
base::Bytes dns_name(std::string_view name) {
  return der(0x82, base::as_bytes(name));
}
// A name constraint holds the address and its mask in one string, 8 bytes for IPv4 and 32 for
// IPv6. An all-zero mask matches every address of the family.
base::Bytes ip_subtree(const base::Bytes& address_and_mask) {
  return der(0x87, address_and_mask);
}
base::Bytes any_ipv4() {
  return ip_subtree(base::Bytes(8, 0));
}
base::Bytes any_ipv6() {
  return ip_subtree(base::Bytes(32, 0));
}

// A false ca is left out, as DER omits default values, so with no path length the result is 30 00.
// With true and 0 it is 30 06 01 01 ff 02 01 00.
base::Bytes basic_constraints(bool ca, std::optional<std::uint8_t> path_length) {
  base::Bytes content;
  if (ca) {
    content = der(0x01, base::Bytes{0xff});
  }
  if (path_length) {
    const auto limit = der(0x02, base::Bytes{*path_length});
    content.insert(content.end(), limit.begin(), limit.end());
  }
  return der(0x30, content);
}

// An absent list leaves its field out, while an empty one writes the field with no subtrees in it,
// so a test can produce either form.
base::Bytes name_constraints(const std::optional<std::vector<base::Bytes>>& permitted,
                             const std::optional<std::vector<base::Bytes>>& excluded) {
  auto subtrees = [](const std::vector<base::Bytes>& names) {
    base::Bytes out;
    for (const auto& name : names) {
      // Each name gets a sequence of its own, the GeneralSubtree, whose minimum and maximum are
      // left out.
      const auto subtree = der(0x30, name);
      out.insert(out.end(), subtree.begin(), subtree.end());
    }
    return out;
  };
  base::Bytes content;
  if (permitted) {
    const auto part = der(0xa0, subtrees(*permitted));
    content.insert(content.end(), part.begin(), part.end());
  }
  if (excluded) {
    const auto part = der(0xa1, subtrees(*excluded));
    content.insert(content.end(), part.begin(), part.end());
  }
  return der(0x30, content);
}

EvpPkeyPtr new_ed25519_key() {
  crypto::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_TRUE(key);
  return key;
}

X509Ptr make_x509(const CertificateSpec& spec, EVP_PKEY* subject_key, EVP_PKEY* issuer_key,
                  const X509* issuer) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  BigNumPtr serial_number(
      BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr));
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(serial_number.get(), nullptr);
  // The certificate keeps a copy, so the integer is freed here.
  X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.organisation.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // A null issuer makes the certificate name itself as issuer. The name is copied at this point,
  // so the subject's entries must already be in place.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), spec.not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_set_pubkey(cert.get(), subject_key);

  for (const auto& extension : spec.extensions) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, extension.value.data(), static_cast<int>(extension.value.size()));
    const int nid = nid_of(extension.kind);
    // OBJ_nid2obj gives a shared table entry, while OBJ_txt2obj makes a new object, so only the
    // second kind is freed at the end of the round.
    ASN1_OBJECT* object =
        nid != NID_undef ? OBJ_nid2obj(nid) : OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    X509_EXTENSION* made =
        X509_EXTENSION_create_by_OBJ(nullptr, object, extension.critical ? 1 : 0, value);
    // The certificate gets a copy at the end of its list, so both the extension and its octets are
    // freed here.
    X509_add_ext(cert.get(), made, -1);
    X509_EXTENSION_free(made);
    ASN1_OCTET_STRING_free(value);
    if (nid == NID_undef) {
      ASN1_OBJECT_free(object);
    }
  }
  // This comes on top of spec.extensions, so a spec that also lists a SubjectAltName there gets
  // the extension twice.
  if (!spec.dns_names.empty()) {
    std::vector<base::Bytes> names;
    for (const auto& name : spec.dns_names) {
      names.push_back(dns_name(name));
    }
    // An IP address among the names, which only the DNS names should be read from.
    if (spec.ip_among_names) {
      names.push_back(der(0x87, base::Bytes{192, 0, 2, 1}));
    }
    const auto value = der(0x30, concat(names));
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* made = X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, octets);
    X509_add_ext(cert.get(), made, -1);
    X509_EXTENSION_free(made);
    ASN1_OCTET_STRING_free(octets);
  }
  // Signing comes last because the signature covers everything set above. The digest is null
  // because Ed25519 does its own hashing, so the issuer key must be of a kind that allows this.
  EXPECT_GT(X509_sign(cert.get(), issuer_key, nullptr), 0);
  return cert;
}

base::Bytes to_der(const X509* cert) {
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, and it must be released
  // with OPENSSL_free.
  const int length = i2d_X509(cert, &out);
  EXPECT_GT(length, 0);
  base::Bytes bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

std::string to_pem(base::ByteView der_bytes) {
  // Parsing first means that bytes which are not a certificate fail the test here, rather than
  // being wrapped in PEM unnoticed.
  const unsigned char* cursor = der_bytes.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der_bytes.size())));
  EXPECT_TRUE(cert);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The path length of 0 lets this authority sign end certificates but no further authorities. It
// permits only the given DNS names and excludes every IPv4 and IPv6 address.
CertificateSpec network_authority_spec(const std::vector<std::string>& names) {
  std::vector<base::Bytes> permitted;
  for (const auto& name : names) {
    permitted.push_back(dns_name(name));
  }
  CertificateSpec spec;
  spec.extensions = {
      {ExtensionKind::BasicConstraints, true, basic_constraints(true, 0)},
      {ExtensionKind::NameConstraints, true,
       name_constraints(permitted, std::vector<base::Bytes>{any_ipv4(), any_ipv6()})}};
  return spec;
}

std::string certificate_request_pem(EVP_PKEY* key, const std::vector<std::string>& names) {
  X509ReqPtr request(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
  if (!names.empty()) {
    std::string list;
    for (const auto& name : names) {
      // Two names a and b give "DNS:a,DNS:b", the configuration syntax that X509V3_EXT_conf_nid
      // parses.
      list += (list.empty() ? "DNS:" : ",DNS:") + name;
    }
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, list.c_str());
    EXPECT_TRUE(extension);
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(extensions, extension);
    X509_REQ_add_extensions(request.get(), extensions);
    // The request holds an encoded copy by now, so the list and the extension in it are freed
    // together.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
  X509_REQ_set_pubkey(request.get(), key);
  // The request is signed with the key it carries, which proves possession of it, and only after
  // the name, extensions and key are set.
  EXPECT_GT(X509_REQ_sign(request.get(), key, EVP_sha256()), 0);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), request.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The same key is both subject and issuer, and it is dropped on return, so nothing more can be
// signed with it.
base::Bytes self_signed(const CertificateSpec& spec) {
  auto key = new_ed25519_key();
  return to_der(make_x509(spec, key.get(), key.get()).get());
}

base::Bytes self_signed_of_size(CertificateSpec spec, std::size_t size) {
  // One key serves all rounds. Ed25519 keys and signatures have a fixed length, so only the filler
  // changes the size.
  auto key = new_ed25519_key();
  spec.extensions.push_back({ExtensionKind::Other, false, {}});
  long filler = 0;
  // If the first try gives 400 bytes and 600 are wanted, the filler becomes 200; longer length
  // fields then push the next try a few bytes over, and the filler shrinks by that excess. A
  // negative filler means the size is too small for this spec, and the test fails with an empty
  // result.
  for (int attempt = 0; attempt < 8 && filler >= 0; ++attempt) {
    spec.extensions.back().value = der(0x04, base::Bytes(static_cast<std::size_t>(filler), 0x5a));
    auto bytes = to_der(make_x509(spec, key.get(), key.get()).get());
    if (bytes.size() == size) {
      return bytes;
    }
    // Length fields may grow by a byte as the filler does; another round settles that.
    filler += static_cast<long>(size) - static_cast<long>(bytes.size());
  }
  ADD_FAILURE() << "no certificate of " << size << " bytes";
  return {};
}

// The certificate is kept in parsed form beside its DER because signing others reads the issuer's
// name from it.
TestAuthority TestAuthority::make(const CertificateSpec& spec) {
  TestAuthority authority;
  authority.key = new_ed25519_key();
  authority.cert = make_x509(spec, authority.key.get(), authority.key.get());
  authority.der = to_der(authority.cert.get());
  return authority;
}

base::Bytes TestAuthority::sign_machine(const std::vector<std::string>& names,
                                        std::time_t not_after) const {
  CertificateSpec spec;
  spec.organisation = "machine";
  spec.dns_names = names;
  spec.not_after = not_after;
  auto machine_key = new_ed25519_key();
  // The machine's key is dropped on return, so the result serves for checking a certificate but
  // not for a handshake as that machine.
  return to_der(make_x509(spec, machine_key.get(), key.get(), cert.get()).get());
}

// Works like sign_machine, but certifies a key the caller holds and can go on using.
base::Bytes TestAuthority::sign_machine_key(const std::vector<std::string>& names,
                                            std::time_t not_after, EVP_PKEY* subject_key) const {
  CertificateSpec spec;
  spec.organisation = "machine";
  spec.dns_names = names;
  spec.not_after = not_after;
  return to_der(make_x509(spec, subject_key, key.get(), cert.get()).get());
}

base::Bytes TestAuthority::sign_machine_key_for_clients(const std::vector<std::string>& names,
                                                        std::time_t not_after,
                                                        EVP_PKEY* subject_key) const {
  CertificateSpec spec;
  spec.organisation = "machine";
  spec.dns_names = names;
  // With this off, the alternative names hold DNS entries only.
  spec.ip_among_names = false;
  spec.not_after = not_after;
  return to_der(make_x509(spec, subject_key, key.get(), cert.get()).get());
}

} // namespace quorvel::crypto::testing
