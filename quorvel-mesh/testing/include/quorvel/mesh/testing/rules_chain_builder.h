#pragma once
// Signed chains of rules for tests and benchmarks: deterministic device keys, a valid network
// of admins' devices and machines, and a builder that signs and seals version after version
// as an admin's device would, so that tests can break one thing in one version.

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::mesh::testing {

using DeviceKeys = SigningKeys;

// A device's two keys, the same for the same seed on every run.
DeviceKeys device_keys(std::uint32_t seed);
// The 32-byte seed of the Ed25519 key of `device_keys(seed)`, for an endpoint of that key.
Bytes32 device_key_seed(std::uint32_t seed);

// A network whose people 1..n each own one admin's laptop "admin-i" with the i-th of `admins`
// (all admins, all with post-quantum keys when `post_quantum`), and `machines` machines
// "machine-j" with made-up ids.
Document network_of(std::span<const DeviceKeys* const> admins, std::size_t machines,
                    bool post_quantum);

// A chain of versions as admins' devices sign them.
class RulesChainBuilder {
public:
  struct Version {
    proto::SignedHeader header;
    std::optional<proto::Seal> seal;
    base::Bytes document;
    Document rules;
  };

  struct Options {
    // The network's recovery key for this version.
    std::optional<EndpointId> recovery;
    // Seal the version with the signer's post-quantum key.
    bool seal = true;
  };

  // Signs the next version of `document` with `signer`; the header names the document's
  // admins' devices, and the seal the post-quantum signers the document names.
  const Version& add(const Document& document, const DeviceKeys& signer, std::uint64_t time_ms,
                     const Options& options);
  const Version& add(const Document& document, const DeviceKeys& signer, std::uint64_t time_ms) {
    return add(document, signer, time_ms, Options{});
  }

  std::vector<Version>& versions() { return versions_; }
  const std::vector<Version>& versions() const { return versions_; }

  // Versions [from, to) (0-based) with the document of the last one.
  proto::TrustState state(std::size_t from, std::size_t to) const;
  // Every version.
  proto::TrustState state() const { return state(0, versions_.size()); }

private:
  std::vector<Version> versions_;
};

} // namespace quorvel::mesh::testing
