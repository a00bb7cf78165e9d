#pragma once
// Certificates made with OpenSSL for tests: every extension is given as its raw DER value, so
// tests can also make broken or repeated ones, and an authority signs certificates of others.

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto::testing {

// One DER element: tag, length (short or long form), content.
base::Bytes der(std::uint8_t tag, base::ByteView content);
base::Bytes concat(const std::vector<base::Bytes>& parts);

// GeneralName forms inside name constraints and subject alternative names.
base::Bytes dns_name(std::string_view name);
base::Bytes ip_subtree(const base::Bytes& address_and_mask);
// Subtrees over every IPv4 and every IPv6 address: address and mask all zero.
base::Bytes any_ipv4();
base::Bytes any_ipv6();

// BasicConstraints: cA and an optional path length limit.
base::Bytes basic_constraints(bool ca, std::optional<std::uint8_t> path_length);

// NameConstraints with the given GeneralNames as permitted and excluded subtrees; an absent
// list leaves its part out.
base::Bytes name_constraints(const std::optional<std::vector<base::Bytes>>& permitted,
                             const std::optional<std::vector<base::Bytes>>& excluded);

struct CertificateSpec {
  std::string organisation = "Quorvel";
  // The serial number's magnitude, big-endian.
  base::Bytes serial = base::Bytes(16, 0x11);
  // In this order; kind Other is a private extension of the tests, which nothing reads.
  std::vector<Extension> extensions;
  // Subject alternative DNS names, followed by one IP address while `ip_among_names` holds;
  // none leaves the extension out.
  std::vector<std::string> dns_names;
  bool ip_among_names = true;
  std::time_t not_before = 1'700'000'000;
  std::time_t not_after = 2'000'000'000;
};

// An authority as a network accepts one: an authority with a path length limit of 0 whose
// critical name constraints permit the DNS names `names` and exclude every IP address.
CertificateSpec network_authority_spec(const std::vector<std::string>& names);

EvpPkeyPtr new_ed25519_key();

// A certificate of `spec` for `subject_key`, signed by `issuer_key` under the subject of
// `issuer` (null: self-signed).
X509Ptr make_x509(const CertificateSpec& spec, EVP_PKEY* subject_key, EVP_PKEY* issuer_key,
                  const X509* issuer = nullptr);
base::Bytes to_der(const X509* cert);
std::string to_pem(base::ByteView der_bytes);

// A self-signed certificate of `spec` under a fresh key.
base::Bytes self_signed(const CertificateSpec& spec);
// A self-signed certificate of `spec` whose DER is exactly `size` bytes, grown with a private
// extension of filler bytes.
base::Bytes self_signed_of_size(CertificateSpec spec, std::size_t size);

// A PEM certificate request of `key` whose subject alternative names are the DNS names
// `names` (none: no such extension).
std::string certificate_request_pem(EVP_PKEY* key, const std::vector<std::string>& names);

// An authority with its key, for signing certificates of others.
struct TestAuthority {
  EvpPkeyPtr key;
  X509Ptr cert;
  base::Bytes der;

  static TestAuthority make(const CertificateSpec& spec);

  // A certificate of organisation "machine" for `names`, ending at `not_after`, signed by
  // this authority.
  base::Bytes sign_machine(const std::vector<std::string>& names, std::time_t not_after) const;
  // The same for the key `subject_key`.
  base::Bytes sign_machine_key(const std::vector<std::string>& names, std::time_t not_after,
                               EVP_PKEY* subject_key) const;
  // The same with the DNS names alone, as TLS clients accept it under an authority whose name
  // constraints exclude every IP address.
  base::Bytes sign_machine_key_for_clients(const std::vector<std::string>& names,
                                           std::time_t not_after, EVP_PKEY* subject_key) const;
};

} // namespace quorvel::crypto::testing
