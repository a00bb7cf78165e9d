/*
 * Builds chains of signed rules documents for tests, with keys and machine ids derived from small
 * numbers so that they come out the same in each run. device_keys turns a seed into both signing
 * keys, network_of lists such keys as admins beside a chosen number of machines, and add encodes,
 * signs and, on request, seals a document as the next version. Each new header refers to the one
 * before it, so versions have to be added in chain order. state then copies a run of them into a
 * trust state.
 */
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/crypto/blake3.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quorvel::mesh::testing {
namespace {

// Ends the process on an error, because the helpers here return plain values and have no way to
// pass a failure on.
template <class T> T must(base::Result<T> result) {
  if (!result) {
    std::abort();
  }
  return std::move(*result);
}

// Lowest byte first, by shifts, so the derived keys do not depend on the machine's byte order:
// 0x0102 gives {2, 1, 0, 0}.
std::array<std::uint8_t, 4> seed_material(std::uint32_t seed) {
  return {static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
          static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
}

} // namespace

Bytes32 device_key_seed(std::uint32_t seed) {
  return crypto::blake3_derive_key("quorvel tests device key", seed_material(seed));
}

DeviceKeys device_keys(std::uint32_t seed) {
  // The context string differs from that of device_key_seed, so one seed number gives unrelated
  // material for the two key types.
  const Bytes32 pq_seed = crypto::blake3_derive_key("quorvel tests pq key", seed_material(seed));
  return {must(crypto::Ed25519SecretKey::from_bytes(device_key_seed(seed))),
          crypto::ml_dsa_65_key_pair_from_seed(pq_seed)};
}

Document network_of(std::span<const DeviceKeys* const> admins, std::size_t machines,
                    bool post_quantum) {
  Document document;
  document.id.fill(0x4e);
  document.name = "office";
  document.ranges.v4.octets = {198, 18, 16, 0};
  document.ranges.v6.octets = {0xfd, 1, 2, 3, 4, 5};
  document.dns.older = true;
  PostQuantum pq;
  for (std::size_t i = 0; i < admins.size(); ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    document.people.push_back({number, proto::MemberRole::Admin});
    document.devices.push_back({admins[i]->id(),
                                "admin-" + std::to_string(number),
                                proto::Place::App,
                                proto::MemberRole::Admin,
                                number,
                                {},
                                {},
                                0});
    pq.keys.push_back({admins[i]->id(), admins[i]->pq_digest()});
  }
  for (std::size_t j = 0; j < machines; ++j) {
    // The index fills the first four bytes, lowest first, and 0x6d the rest: machine 258 gets 02
    // 01 00 00 6d and so on, which keeps the ids distinct.
    EndpointId::Array bytes{};
    bytes.fill(0x6d);
    for (int b = 0; b < 4; ++b) {
      bytes[b] = static_cast<std::uint8_t>(j >> (8 * b));
    }
    const EndpointId id(bytes);
    document.devices.push_back({id,
                                "machine-" + std::to_string(j),
                                proto::Place::Machine,
                                proto::MemberRole::Member,
                                std::nullopt,
                                {"fleet"},
                                {},
                                0});
  }
  // People are numbered from 1, so with two admins the next free number is 3.
  document.next = static_cast<std::uint32_t>(admins.size() + 1);
  if (post_quantum) {
    // Until here the entries follow the caller's order of admins; sorting by device id makes the
    // list independent of it.
    std::sort(pq.keys.begin(), pq.keys.end(),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    document.pq = std::move(pq);
  }
  return document;
}

const RulesChainBuilder::Version& RulesChainBuilder::add(const Document& document,
                                                         const DeviceKeys& signer,
                                                         std::uint64_t time_ms,
                                                         const Options& options) {
  // This view points into the last stored version, so versions_ must not change before the
  // encoding is done.
  std::optional<base::ByteView> previous;
  if (!versions_.empty()) {
    previous = versions_.back().document;
  }
  base::Bytes bytes = must(encode_document(document, previous));
  proto::Header header;
  // The first version is number 1 and leaves `before` at its default. Later ones count up by one
  // and carry the hash of the previous header, taken without its signature.
  header.number = versions_.empty() ? 1 : versions_.back().header.header.number + 1;
  if (!versions_.empty()) {
    header.before = hash_rules_header(versions_.back().header.header);
  }
  header.document = document_digest(bytes);
  // The signers listed are the admins' devices of this new document, not those of the version
  // before.
  header.signers = admins_devices(document);
  header.recovery = options.recovery;
  header.time_ms = time_ms;
  // The bytes can be moved only now, after their digest has gone into the header.
  Version version{sign_rules_header(signer.ed, header), std::nullopt, std::move(bytes), document};
  if (options.seal) {
    // The seal is made over the signed header, so signing comes first. A document without
    // post-quantum signers is sealed with an empty list.
    const std::optional<proto::Signers> signers = document_pq_signers(document);
    version.seal = seal_rules_header(signer.pq, version.header, signers.value_or(proto::Signers{}));
  }
  versions_.push_back(std::move(version));
  return versions_.back();
}

// Takes zero-based positions with `to` excluded: state(1, 3) holds versions 2 and 3 and the
// document of version 3. `to` must not exceed the number of versions. Unsealed versions add no
// seal, so there can be fewer seals than headers; an empty range leaves the document at its
// default.
proto::TrustState RulesChainBuilder::state(std::size_t from, std::size_t to) const {
  proto::TrustState state;
  for (std::size_t i = from; i < to; ++i) {
    state.headers.push_back(versions_[i].header);
    if (versions_[i].seal) {
      state.seals.push_back(*versions_[i].seal);
    }
  }
  if (to > from) {
    state.document = versions_[to - 1].document;
  }
  return state;
}

} // namespace quorvel::mesh::testing
