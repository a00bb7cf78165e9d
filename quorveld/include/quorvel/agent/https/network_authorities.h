#pragma once
// The check that a machine's certificate chain passes before the agent keeps it: signed by
// one of the network's HTTPS authorities in force (`mesh::list_network_https_authorities`).

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/signed_rules.h"

#include "quorvel/crypto/certificate.h"

#include "quorvel/base/bytes.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

// A certificate is renewed this long before it ends, so one that ends sooner does not pass.
inline constexpr std::chrono::hours HTTPS_RENEWAL_MARGIN{24 * 30};

// The first authority in force, in the document's order, that issued `certificate`; null when
// none did.
const proto::Authority* issuing_authority_in_force(const mesh::Document& document,
                                                   const crypto::Certificate& certificate);

// The first certificate of the PEM text `chain`; none when there is none or it does not read.
std::optional<crypto::Certificate> first_pem_certificate(std::string_view chain);

// What the agent reads from a certificate that passed.
struct CertificateFacts {
  std::vector<std::string> names;
  std::chrono::system_clock::time_point not_after;
  // DER SubjectPublicKeyInfo.
  base::Bytes public_key;
};

// Whether `subset_allowed` lets a certificate cover only some of the names asked for.
enum class NameMatch { Exact, SubsetAllowed };

// Checks the first certificate of the PEM chain `chain`: its DNS names equal `names` (in any
// order; with `SubsetAllowed` each of its names is one of `names`, neither list empty), its key
// is `key` when one is given, it ends more than `HTTPS_RENEWAL_MARGIN` after `now`, and an
// authority in force issued it. None when anything fails or does not read.
std::optional<CertificateFacts> match_certificate_to_https_names(
    const mesh::Document& document, std::string_view chain, std::span<const std::string> names,
    std::optional<base::ByteView> key, std::chrono::system_clock::time_point now, NameMatch match);

} // namespace quorvel::agent
