#pragma once
// Certificates for the HTTPS tests: the test certificates of crypto's test support, and the
// shape of an authority that a network accepts.

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/crypto/certificate.h"

#include "quorvel/base/bytes.h"

#include <string>
#include <vector>

namespace quorvel::proto::testing {

using crypto::ExtensionKind;
using crypto::testing::any_ipv4;
using crypto::testing::any_ipv6;
using crypto::testing::basic_constraints;
using crypto::testing::CertificateSpec;
using crypto::testing::concat;
using crypto::testing::der;
using crypto::testing::dns_name;
using crypto::testing::ip_subtree;
using crypto::testing::name_constraints;
using crypto::testing::self_signed;
using crypto::testing::self_signed_of_size;
using crypto::testing::TestAuthority;
using crypto::testing::to_pem;
using Extension = crypto::Extension;

inline base::Bytes network_name_constraints(const std::vector<std::string>& names) {
  std::vector<base::Bytes> permitted;
  for (const auto& name : names) {
    permitted.push_back(dns_name(name));
  }
  return name_constraints(permitted, std::vector<base::Bytes>{any_ipv4(), any_ipv6()});
}

// An authority the network would accept, permitting `names`.
inline CertificateSpec authority_spec(const std::vector<std::string>& names = {"office.quorvel"}) {
  return crypto::testing::network_authority_spec(names);
}

} // namespace quorvel::proto::testing
