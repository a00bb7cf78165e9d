/*
 * Makes and reads the certificate material for a domain: a signed request in DER, a self-signed
 * certificate in PEM, the key and DNS names of a request, and the expiry of a PEM chain. Both
 * makers put the domain in the common name and, through alt_name(), in the subject alternative
 * name, then sign with the key they certify. The readers take PEM text and use only the first
 * matching object in it.
 */
#include "quorvel/crypto/certificate_request.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvel::crypto {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The subject alternative name "DNS:<domain>".
base::Result<X509_EXTENSION*> alt_name(const std::string& domain) {
  // The caller owns the returned extension and has to free it, directly or through a stack that
  // holds it.
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + domain).c_str());
  if (extension == nullptr) {
    return openssl_error(base::ErrorKind::InvalidInput)
        .context("naming {} in a certificate", domain);
  }
  return extension;
}

struct FreeExtensions {
  void operator()(STACK_OF(X509_EXTENSION) * extensions) const {
    // Frees the elements as well as the stack; sk_X509_EXTENSION_free() would leave the elements
    // behind.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
};
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), FreeExtensions>;

// The DNS names of the request's subject alternative names.
std::vector<std::string> request_dns_names(X509_REQ* request) {
  std::vector<std::string> names;
  const ExtensionsPtr extensions(X509_REQ_get_extensions(request));
  if (!extensions) {
    return names;
  }
  // With no index pointer given, the lookup returns null both when the extension is absent and
  // when it occurs twice, so either case yields no names.
  const GeneralNamesPtr alt_names(static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!alt_names) {
    return names;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(alt_names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt_names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      // The length comes from the ASN.1 string and not from a terminator, so a zero byte inside a
      // name is kept rather than cutting the name short.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                         static_cast<std::size_t>(ASN1_STRING_length(text)));
    }
  }
  return names;
}

} // namespace

base::Result<CertificateRequestFacts> parse_certificate_request_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request) {
    return openssl_error(base::ErrorKind::InvalidData).context("{}", READING_CERTIFICATE_REQUEST);
  }
  CertificateRequestFacts facts;
  facts.dns_names = request_dns_names(request.get());
  // The key is borrowed from the request and must not be freed here. A missing key becomes length
  // 0, which shares the error path of a failed encoding.
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  const int length = key ? i2d_PUBKEY(key, nullptr) : 0;
  if (length <= 0) {
    return openssl_error(base::ErrorKind::InvalidData).context("{}", READING_CERTIFICATE_REQUEST);
  }
  facts.public_key_der.resize(static_cast<std::size_t>(length));
  unsigned char* out = facts.public_key_der.data();
  i2d_PUBKEY(key, &out);
  // Clears what the lookups above may have left in this thread's error queue, so that a later
  // failure does not report it.
  ERR_clear_error();
  return facts;
}

base::Result<base::Bytes> certificate_request(const P256Key& key, const std::string& domain) {
  X509ReqPtr request(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  auto extension = alt_name(domain);
  if (!extension) {
    return extension.error();
  }
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  // The stack holds the extension from here on, so pop_free below releases both. The request keeps
  // its own encoded copy.
  sk_X509_EXTENSION_push(extensions, *extension);
  X509_REQ_add_extensions(request.get(), extensions);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  // The signature covers the subject, key and extensions, so it comes after all of them. It also
  // proves that the requester holds the private key.
  if (X509_REQ_set_pubkey(request.get(), key.native_handle()) != 1 ||
      X509_REQ_sign(request.get(), key.native_handle(), EVP_sha256()) <= 0) {
    return openssl_error().context("signing the certificate request");
  }
  int len = i2d_X509_REQ(request.get(), nullptr);
  base::Bytes der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_X509_REQ(request.get(), &out);
  return der;
}

base::Result<std::string> self_signed_certificate(const P256Key& key, const std::string& domain,
                                                  std::chrono::seconds validity) {
  X509Ptr cert(X509_new());
  // Versions are encoded from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // Every certificate made here has serial 1, so the serial cannot tell two of them apart.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both times are offsets from now: a validity of 86400 seconds starts now and ends one day
  // later.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()));
  X509_set_pubkey(cert.get(), key.native_handle());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  // Subject and issuer are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  auto extension = alt_name(domain);
  if (!extension) {
    return extension.error();
  }
  X509_add_ext(cert.get(), *extension, -1);
  // The certificate took a copy, so the original is freed here.
  X509_EXTENSION_free(*extension);
  if (X509_sign(cert.get(), key.native_handle(), EVP_sha256()) <= 0) {
    return openssl_error().context("signing a self-signed certificate");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

// The expiry of the first certificate, by convention the leaf; later ones are not looked at. Text
// without a readable certificate gives nothing rather than an error.
std::optional<std::chrono::sys_seconds> pem_chain_not_after(std::string_view chain_pem) {
  BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The certificate goes back to DER because Certificate::parse() does the reading of the date.
  int len = i2d_X509(leaf.get(), nullptr);
  if (len <= 0) {
    return std::nullopt;
  }
  base::Bytes der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(leaf.get(), &out);
  auto certificate = Certificate::parse(der);
  if (!certificate) {
    return std::nullopt;
  }
  return certificate->not_after();
}

} // namespace quorvel::crypto
