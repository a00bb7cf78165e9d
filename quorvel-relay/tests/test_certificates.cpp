#include "test_certificates.h"

#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace quorvel::relay::testing {
namespace {

crypto::EvpPkeyPtr new_key() {
  crypto::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    std::abort();
  }
  return key;
}

std::string pem_of(X509* cert) {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(EVP_PKEY* key) {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) {
    std::abort();
  }
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

crypto::X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

crypto::EvpPkeyPtr read_key(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return crypto::EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

crypto::X509Ptr read_cert(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return crypto::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool is_ip(const std::string& name) {
  return !name.empty() && (name.find(':') != std::string::npos ||
                           name.find_first_not_of("0123456789.") == std::string::npos);
}

} // namespace

PemPair make_root(const std::string& name) {
  crypto::EvpPkeyPtr key = new_key();
  crypto::X509Ptr cert = new_cert(key.get(), name, 1);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {pem_of(cert.get()), pem_of(key.get())};
}

PemPair make_leaf(const PemPair& root, const std::vector<std::string>& names) {
  static long serial = 100;
  crypto::EvpPkeyPtr root_key = read_key(root.key);
  crypto::X509Ptr root_cert = read_cert(root.certificate);
  crypto::EvpPkeyPtr key = new_key();
  crypto::X509Ptr cert = new_cert(key.get(), names.front(), ++serial);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(root_cert.get()));
  std::string alt;
  for (const std::string& name : names) {
    alt += (alt.empty() ? "" : ",") + std::string(is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert.get(), root_cert.get(), NID_subject_alt_name, alt);
  add_extension(cert.get(), root_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), root_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), root_cert.get(), NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), root_key.get(), EVP_sha256());
  return {pem_of(cert.get()), pem_of(key.get())};
}

} // namespace quorvel::relay::testing
