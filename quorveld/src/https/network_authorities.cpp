/*
 * Decides whether the first certificate of a PEM chain can still be used for a set of HTTPS names,
 * and returns its names, expiry and public key when it can. Each failed check gives the same empty
 * result, without telling which one it was. The issuer is looked up in the given mesh document on
 * each call, so the answer depends on the authorities listed there at that moment.
 */
#include "quorvel/agent/https/network_authorities.h"

#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/crypto/pem.h"

#include <algorithm>

namespace quorvel::agent {
namespace {

// The DNS names of `certificate`'s subject alternative names.
std::vector<std::string> dns_names_of(const crypto::Certificate& certificate) {
  std::vector<std::string> names;
  for (const crypto::GeneralName& name :
       certificate.subject_alt_names().value_or(std::vector<crypto::GeneralName>{})) {
    if (name.kind == crypto::GeneralName::Kind::Dns) {
      names.emplace_back(name.value.begin(), name.value.end());
    }
  }
  return names;
}

// Both lists are sorted copies, so order does not matter. Exact also counts repeats: {a, a}
// against {a} fails, while two empty lists pass. Otherwise every held name must be wanted: {a}
// passes against {a, b}, {a, b} fails against {a}, and an empty list on either side fails.
bool names_pass(std::vector<std::string> have, std::vector<std::string> wanted, NameMatch match) {
  std::ranges::sort(have);
  std::ranges::sort(wanted);
  if (match == NameMatch::Exact) {
    return have == wanted;
  }
  return !have.empty() && !wanted.empty() &&
         std::ranges::all_of(have, [&wanted](const std::string& name) {
           return std::ranges::binary_search(wanted, name);
         });
}

} // namespace

std::optional<CertificateFacts> match_certificate_to_https_names(
    const mesh::Document& document, std::string_view chain, std::span<const std::string> names,
    std::optional<base::ByteView> key, std::chrono::system_clock::time_point now, NameMatch match) {
  std::optional<crypto::Certificate> certificate = first_pem_certificate(chain);
  if (!certificate) {
    return std::nullopt;
  }
  const std::optional<std::chrono::sys_seconds> not_after = certificate->not_after();
  if (!not_after) {
    return std::nullopt;
  }
  CertificateFacts facts{dns_names_of(*certificate), *not_after, certificate->public_key_der()};
  if (!names_pass(facts.names, {names.begin(), names.end()}, match)) {
    return std::nullopt;
  }
  // The key is compared byte for byte in its DER form; a caller that passes none skips this check.
  if (key && !std::ranges::equal(*key, facts.public_key)) {
    return std::nullopt;
  }
  // A certificate that expires exactly one margin from now is already refused.
  if (now + HTTPS_RENEWAL_MARGIN >= facts.not_after) {
    return std::nullopt;
  }
  if (issuing_authority_in_force(document, *certificate) == nullptr) {
    return std::nullopt;
  }
  return facts;
}

const proto::Authority* issuing_authority_in_force(const mesh::Document& document,
                                                   const crypto::Certificate& certificate) {
  for (const proto::Authority* authority : mesh::list_network_https_authorities(document)) {
    // An authority whose certificate does not parse is passed over, and the search goes on.
    auto parsed = crypto::Certificate::parse(authority->cert);
    if (parsed && certificate.is_issued_by(*parsed)) {
      return authority;
    }
  }
  return nullptr;
}

std::optional<crypto::Certificate> first_pem_certificate(std::string_view chain) {
  auto blocks = crypto::read_pem_blocks(chain, crypto::PEM_CERTIFICATE);
  if (!blocks || blocks->empty()) {
    return std::nullopt;
  }
  // Only the first block is parsed as a certificate; the rest of the chain is not looked at here.
  auto certificate = crypto::Certificate::parse(blocks->front());
  if (!certificate) {
    return std::nullopt;
  }
  return std::move(*certificate);
}

} // namespace quorvel::agent
