#pragma once
// Signed networks for the tests of drafts: an admin's laptop with real keys, a machine and
// their people directory, sealed into a first version by the drafting code itself, and the
// check that a sealed draft is what every other device accepts.

#include "quorvel/mesh/rules_chain.h"
#include "quorvel/mesh/rules_draft.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "rules_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

namespace quorvel::mesh::testing {

inline constexpr std::uint64_t T0 = 1'700'000'000'000;
inline constexpr std::uint64_t MINUTE = 60'000;
inline constexpr std::uint64_t DAY = 24 * 60 * MINUTE;

inline const DeviceKeys& keys_of(std::uint32_t seed) {
  static std::map<std::uint32_t, DeviceKeys> made;
  auto found = made.find(seed);
  if (found == made.end()) {
    found = made.emplace(seed, device_keys(seed)).first;
  }
  return found->second;
}

// Person 1 (ann@example.org, an admin) with the laptop "laptop" of these keys.
inline const DeviceKeys& laptop_keys() {
  return keys_of(1);
}
inline const EndpointId NAS = id_of(0x6d);

// Ann's laptop (host 1) and the machine "nas" (host 2), post-quantum with the laptop's key.
inline Document signed_network() {
  Document document;
  document.id = bytes_of(0x4e);
  document.name = "office";
  document.ranges = valid_ranges();
  document.dns.older = true;
  document.people = {{1, proto::MemberRole::Admin}};
  document.devices = {
      {laptop_keys().id(), "laptop", proto::Place::App, proto::MemberRole::Admin, 1, {}, 1, T0},
      {NAS, "nas", proto::Place::Machine, proto::MemberRole::Member, std::nullopt, {}, 2, T0},
  };
  document.next = 2;
  document.pq = PostQuantum{{{laptop_keys().id(), laptop_keys().pq_digest()}}, std::nullopt, false};
  return document;
}

inline Directory signed_directory() {
  Directory directory;
  directory.salt.fill(0x5a);
  directory.people = {{1, "ann@example.org", "Ann", T0}};
  return directory;
}

inline proto::TrustState trust_state_of(const SealedVersion& version) {
  proto::TrustState state;
  state.headers = version.headers;
  state.document = version.document;
  state.directory = version.directory;
  state.seals = version.seals;
  return state;
}

// Version 1 of `document` and `directory`, sealed by `signer` and checked as a joining device
// checks it.
inline Known first_version(const Document& document, const Directory& directory,
                           const DeviceKeys& signer = laptop_keys(), std::uint64_t time = T0) {
  RulesDraft draft{document, directory, 1, time, signer.id(), std::nullopt};
  auto sealed = sign_rules_draft(std::move(draft), nullptr, signer);
  if (!sealed || !*sealed) {
    ADD_FAILURE() << (sealed ? std::string("no change") : sealed.error().chain_text());
    std::abort();
  }
  auto known = check_first_rules_version(trust_state_of(**sealed));
  if (!known) {
    ADD_FAILURE() << known.error().chain_text();
    std::abort();
  }
  return *known;
}

inline Known first_version() {
  return first_version(signed_network(), signed_directory());
}

// Seals `draft` after `known` and checks the new version as every device checks it. The new
// state's rules are the draft's document and its directory the draft's directory.
inline Known seal_and_check(const Known& known, RulesDraft draft,
                            const DeviceKeys& signer = laptop_keys()) {
  const std::uint64_t now = draft.time_ms;
  Document document = draft.document;
  if (document.pq) {
    document.pq->recovery = draft.recovery ? draft.recovery->pq : std::nullopt;
  }
  const Directory directory = draft.directory;
  auto sealed = sign_rules_draft(std::move(draft), &known, signer);
  if (!sealed) {
    ADD_FAILURE() << sealed.error().chain_text();
    return known;
  }
  if (!*sealed) {
    ADD_FAILURE() << "no change";
    return known;
  }
  auto next = check_rules_chain(known, trust_state_of(**sealed), now);
  if (!next) {
    ADD_FAILURE() << next.error().chain_text();
    return known;
  }
  EXPECT_EQ(next->newest_number(), known.newest_number() + 1);
  EXPECT_EQ(next->directory, directory);
  // Sealing fills in the directory's digest and the recovery key's post-quantum digest, and
  // prunes what ended; the rest is the draft's.
  Document want = document;
  want.directory = next->rules.directory;
  want.invites = next->rules.invites;
  want.removed = next->rules.removed;
  want.spent_passes = next->rules.spent_passes;
  EXPECT_EQ(next->rules, want);
  return *next;
}

inline RulesDraft begin(const Known& known, std::uint64_t now = T0 + MINUTE,
                        const DeviceKeys& device = laptop_keys()) {
  auto draft = begin_rules_draft(known, device.id(), now);
  if (!draft) {
    ADD_FAILURE() << draft.error().chain_text();
    std::abort();
  }
  return std::move(*draft);
}

} // namespace quorvel::mesh::testing
