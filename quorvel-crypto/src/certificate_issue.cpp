/*
 * Writes X.509 version 3 certificates with OpenSSL: a self-signed authority limited to given DNS
 * names, and server certificates signed under an authority. Both paths fill a certificate through
 * new_certificate(), add names and extensions, and end in sign_and_encode(), which returns DER.
 * Signing has to come last, because the signature covers all the earlier fields. Failures carry an
 * IssueFailure, which separates a name that cannot be written from trouble in building or signing.
 * PublicKey::from_der() reads the kind of key that a server certificate is issued for.
 */
#include "quorvel/crypto/certificate_issue.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace quorvel::crypto {
namespace {

using GeneralNamePtr =
    std::unique_ptr<GENERAL_NAME, OpensslDeleter<GENERAL_NAME, GENERAL_NAME_free>>;
using AsnIntegerPtr =
    std::unique_ptr<ASN1_INTEGER, OpensslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, OpensslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

base::Error failed(IssueFailure why, base::Error error) {
  return std::move(error).with_reason(why);
}

base::Error signing_failure(std::string_view what) {
  return failed(IssueFailure::Signing, openssl_error().context("{}", what));
}

// A dNSName entry; nothing for a text that an IA5String cannot hold.
GeneralNamePtr dns_general_name(const std::string& name) {
  // This is narrower than IA5String, which also has control characters: only 0x20 to 0x7E pass,
  // and an empty name is refused. The UTF-8 form of "é" starts with 0xC3, above 0x7E, so an
  // internationalised name has to arrive in its ASCII form.
  if (name.empty() || std::ranges::any_of(name, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E;
      })) {
    return nullptr;
  }
  GeneralNamePtr entry(GENERAL_NAME_new());
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // Until GENERAL_NAME_set0_value() hands the string to the entry, nothing else owns it, so this
  // failure path frees it by hand. Freeing null is allowed, which covers a failed allocation.
  if (!entry || !text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text);
  return entry;
}

// An iPAddress subtree over every address of a family: address and mask all zero.
GeneralNamePtr any_address_subtree_name(std::size_t address_bytes) {
  GeneralNamePtr entry(GENERAL_NAME_new());
  ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
  // A constraint on addresses holds the address followed by a mask of the same length: 4 gives 8
  // bytes for IPv4 and 16 gives 32 for IPv6. A zero mask compares no bits, so every address of
  // that length matches.
  const base::Bytes zeros(2 * address_bytes, 0);
  if (!entry || !bytes ||
      ASN1_OCTET_STRING_set(bytes, zeros.data(), static_cast<int>(zeros.size())) != 1) {
    ASN1_OCTET_STRING_free(bytes);
    return nullptr;
  }
  GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, bytes);
  return entry;
}

// Takes over the name in all cases. Null is accepted and reported as failure, so callers can pass
// the result of a name builder unchecked.
bool push_subtree(STACK_OF(GENERAL_SUBTREE) * subtrees, GeneralNamePtr name) {
  if (!name) {
    return false;
  }
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  if (subtree == nullptr) {
    return false;
  }
  // GENERAL_SUBTREE_new() already allocates a base name, which would leak if it were merely
  // overwritten.
  GENERAL_NAME_free(subtree->base);
  subtree->base = name.release();
  // The stack owns the subtree only after a successful push; before that, freeing the subtree also
  // frees the name inside it.
  if (sk_GENERAL_SUBTREE_push(subtrees, subtree) <= 0) {
    GENERAL_SUBTREE_free(subtree);
    return false;
  }
  return true;
}

// The bytes are stored as given, without conversion, so the text must already be UTF-8. The -1 and
// 0 append the entry as a component of its own, which keeps the order of the calls.
bool add_utf8_entry(X509_NAME* name, int nid, const std::string& text) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()), -1, 0) == 1;
}

bool set_serial(X509* cert, const base::Bytes& serial) {
  // The serial is read as an unsigned big-endian number: the bytes 01 00 become 256. Leading zero
  // bytes therefore do not survive into the certificate.
  BigNumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!number) {
    return false;
  }
  AsnIntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
  return integer && X509_set_serialNumber(cert, integer.get()) == 1;
}

bool set_validity(X509* cert, std::chrono::sys_seconds not_before,
                  std::chrono::sys_seconds not_after) {
  // ASN1_TIME_set() picks the encoding by date: UTCTime through 2049, GeneralizedTime from 2050
  // on.
  return ASN1_TIME_set(X509_getm_notBefore(cert),
                       static_cast<time_t>(not_before.time_since_epoch().count())) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert),
                       static_cast<time_t>(not_after.time_since_epoch().count())) != nullptr;
}

// One extension from OpenSSL's configuration text, with `issuer` and `subject` as the
// context that key identifiers are taken from.
bool add_conf_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The context is an uninitialised local, so its configuration database is set to none before the
  // extension parser can look at it.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext() appends a copy, so the extension made here is still freed on return.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Sets the fields that both kinds of certificate share and returns null if one fails. The public
// key has to be in place before the extensions are added, since a "hash" key identifier is
// computed from it.
X509Ptr new_certificate(EVP_PKEY* subject_key, const base::Bytes& serial,
                        std::chrono::sys_seconds not_before, std::chrono::sys_seconds not_after) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_serial(cert.get(), serial) || !set_validity(cert.get(), not_before, not_after) ||
      X509_set_pubkey(cert.get(), subject_key) != 1) {
    return nullptr;
  }
  return cert;
}

base::Result<base::Bytes> sign_and_encode(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    return signing_failure("signing");
  }
  // The first call only measures. The second writes and moves the pointer it is given, hence the
  // separate variable.
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) {
    return signing_failure("encoding the certificate");
  }
  base::Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

} // namespace

base::Result<PublicKey> PublicKey::from_der(base::ByteView der) {
  const unsigned char* cursor = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // The whole input must be one key. If a 91-byte key is followed by one more byte, the cursor
  // stops at 91 of 92 and the input is refused.
  if (!key || cursor != der.data() + der.size()) {
    ERR_clear_error();
    return base::Error("not a public key", base::ErrorKind::InvalidData);
  }
  return PublicKey(std::move(key));
}

base::Result<base::Bytes> make_authority_certificate(const P256Key& key,
                                                     const AuthorityCertificateSpec& spec) {
  X509Ptr cert = new_certificate(key.native_handle(), spec.serial, spec.not_before, spec.not_after);
  if (!cert) {
    return signing_failure("writing the certificate's fields");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The subject pointer belongs to the certificate, so these calls edit it in place. Copying it to
  // the issuer afterwards makes the certificate self-issued with both entries; copied earlier, the
  // issuer would lack them.
  if (!add_utf8_entry(subject, NID_commonName, spec.common_name) ||
      !add_utf8_entry(subject, NID_organizationName, spec.organisation) ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return signing_failure("writing the subject");
  }

  NameConstraintsPtr constraints(NAME_CONSTRAINTS_new());
  if (!constraints) {
    return signing_failure("writing the name constraints");
  }
  constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  constraints->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  bool built =
      constraints->permittedSubtrees != nullptr && constraints->excludedSubtrees != nullptr;
  for (const std::string& name : spec.permitted_dns) {
    // Once a step has failed, the short circuit skips the rest, so a null stack is never pushed
    // to.
    built = built && push_subtree(constraints->permittedSubtrees, dns_general_name(name));
  }
  // Name constraints work per name type: permitted DNS names alone would leave IP addresses
  // unrestricted. Excluding both families closes that gap.
  built = built && push_subtree(constraints->excludedSubtrees, any_address_subtree_name(4)) &&
          push_subtree(constraints->excludedSubtrees, any_address_subtree_name(16));
  if (!built) {
    return failed(IssueFailure::Names,
                  base::Error("a permitted name cannot be written", base::ErrorKind::InvalidInput));
  }

  // A path length of 0 lets this authority sign server certificates but no further authority below
  // it. The name constraints are marked critical by the argument 1, so a verifier that does not
  // understand them must reject the certificate.
  if (!add_conf_extension(cert.get(), cert.get(), NID_basic_constraints,
                          "critical,CA:TRUE,pathlen:0") ||
      !add_conf_extension(cert.get(), cert.get(), NID_key_usage,
                          "critical,keyCertSign,cRLSign,digitalSignature") ||
      X509_add1_ext_i2d(cert.get(), NID_name_constraints, constraints.get(), 1,
                        X509V3_ADD_DEFAULT) != 1 ||
      !add_conf_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash")) {
    return signing_failure("writing the extensions");
  }
  return sign_and_encode(cert.get(), key.native_handle());
}

// The signature comes from issuer_key, while the issuer name and key identifier come from the
// issuer certificate, so the two must belong together for the result to verify.
base::Result<base::Bytes> sign_server_certificate(const P256Key& issuer_key,
                                                  const Certificate& issuer,
                                                  const PublicKey& subject_key,
                                                  const ServerCertificateSpec& spec) {
  GeneralNamesPtr alternatives(sk_GENERAL_NAME_new_null());
  if (!alternatives) {
    return signing_failure("writing the names");
  }
  for (const std::string& name : spec.names) {
    GeneralNamePtr entry;
    // Each name is tried as an IP address first, because a client compares addresses with
    // iPAddress entries and not with dNSName ones. A text that does not parse becomes a DNS name,
    // and the error left by the attempt is cleared since it is no failure.
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str())) {
      entry.reset(GENERAL_NAME_new());
      if (entry) {
        GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address);
      } else {
        ASN1_OCTET_STRING_free(address);
      }
    } else {
      ERR_clear_error();
      entry = dns_general_name(name);
    }
    // The entry is released only after the push has succeeded, so exactly one side owns it at any
    // time.
    if (!entry || sk_GENERAL_NAME_push(alternatives.get(), entry.get()) <= 0) {
      return failed(IssueFailure::Names, base::Error(fmt::format("{:?} cannot be written", name),
                                                     base::ErrorKind::InvalidInput));
    }
    (void)entry.release();
  }

  X509Ptr cert =
      new_certificate(subject_key.native_handle(), spec.serial, spec.not_before, spec.not_after);
  if (!cert) {
    return signing_failure("writing the certificate's fields");
  }
  X509* authority = issuer.native_handle();
  if (!add_utf8_entry(X509_get_subject_name(cert.get()), NID_commonName, spec.common_name) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(authority)) != 1) {
    return signing_failure("writing the subject");
  }
  // "keyid:always" needs a subject key identifier in the authority, which
  // make_authority_certificate() writes. With no names the alternative name extension is left out
  // rather than written as an empty list.
  if (!add_conf_extension(cert.get(), authority, NID_basic_constraints, "CA:FALSE") ||
      !add_conf_extension(cert.get(), authority, NID_key_usage,
                          "critical,digitalSignature,keyEncipherment") ||
      !add_conf_extension(cert.get(), authority, NID_ext_key_usage, "serverAuth") ||
      !add_conf_extension(cert.get(), authority, NID_authority_key_identifier, "keyid:always") ||
      (!spec.names.empty() && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name,
                                                alternatives.get(), 0, X509V3_ADD_DEFAULT) != 1)) {
    return signing_failure("writing the extensions");
  }
  return sign_and_encode(cert.get(), issuer_key.native_handle());
}

} // namespace quorvel::crypto
