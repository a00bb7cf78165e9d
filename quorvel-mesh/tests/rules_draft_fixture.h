#pragma once
// Signed networks for the tests of drafts: an admin's laptop with real keys, a machine and
// their people directory, sealed into a first version by the drafting code itself, and the
// check that a sealed draft is what every other device accepts.

#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/run_as_policy.h"

#include "rules_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

namespace quorvel::mesh::testing {

inline const DeviceKeys& keys_of(std::uint32_t seed) {
  static std::map<std::uint32_t, DeviceKeys> made;
  auto found = made.find(seed);
  if (found == made.end()) {
    found = made.emplace(seed, device_keys(seed)).first;
  }
  return found->second;
}

// `signer`'s Ed25519 signature of `message`.
inline base::Bytes sign(const DeviceKeys& signer, base::ByteView message) {
  const auto sig = signer.ed.sign(message);
  return base::Bytes(sig->begin(), sig->end());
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
  want.directory = next->document.directory;
  want.invites = next->document.invites;
  want.removed = next->document.removed;
  want.spent_passes = next->document.spent_passes;
  EXPECT_EQ(next->document, want);
  return *next;
}

inline const EndpointId TABLET = id_of(0x20);
inline const EndpointId PHONE = id_of(0x21);

// An invitation for a person's device made at T0 by `by`, of version 1.
inline Invite open_invite(std::uint8_t key, std::optional<std::uint32_t> owner, EndpointId by,
                          std::optional<std::uint64_t> until, bool reusable = false) {
  Invite made{bytes_of(key), bytes_of(key + 1), proto::DeviceKind::Client,
              proto::MemberRole::Member, owner};
  made.reusable = reusable;
  made.made_ms = T0;
  made.until_ms = until;
  made.by = by;
  made.since = 1;
  return made;
}

// Ann (admin) with the laptop and a phone, Bo (member) with the tablet, and the machine, with
// rules, subnets, an exit, a web app, a run-as use and post-quantum keys that name them.
inline Known office() {
  Document document = signed_network();
  document.people.push_back({2, proto::MemberRole::Member});
  document.devices.push_back(
      {PHONE, "phone", proto::Place::App, proto::MemberRole::Admin, 1, {}, 3, T0});
  document.devices.push_back(
      {TABLET, "tablet", proto::Place::App, proto::MemberRole::Member, 2, {}, 4, T0});
  document.access = {{3, {{proto::Selector::User{"#2"}}, {proto::Selector::Device{"nas"}}, {1}}},
                     {4, {{proto::Selector::Device{"tablet"}}, {proto::Selector::Any{}}, {1}}},
                     {5,
                      {{proto::Selector::Role{proto::MemberRole::Admin}},
                       {proto::Selector::Any{}},
                       proto::ALL_PERMISSIONS}}};
  document.ports = {
      {6, {{proto::Selector::User{"#2"}}, {proto::Selector::Tag{"web"}}, {{80, 80}}}}};
  document.machines = {
      {7, {{proto::Selector::Device{"nas"}}, {proto::Selector::Tag{"web"}}, {{22, 22}}}}};
  const auto subnet = proto::Subnet{proto::Ipv4Address{{192, 168, 1, 0}}, 24};
  document.subnets = {{{8, NAS, subnet}},
                      {{9, {{proto::Selector::User{"#2"}}, subnet, {{443, 443}}}}}};
  document.exits = {{{10, NAS}},
                    {{11, {{proto::Selector::Any{}}, {proto::Selector::Device{"nas"}}}}}};
  document.fronts = {{NAS, {std::string("wiki"), "3000", std::nullopt}}};
  proto::RunAsPolicy policy;
  policy.uses = {{{proto::RunAsScope::Machine{NAS}}, {}, std::nullopt}};
  document.run_as = *proto::encode_run_as_policy(policy);
  document.pq->keys.push_back({TABLET, bytes_of(0x99)});
  std::sort(document.pq->keys.begin(), document.pq->keys.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
  document.invites = {open_invite(0x30, 2, laptop_keys().id(), T0 + 30 * DAY, true),
                      open_invite(0x32, 2, laptop_keys().id(), T0 + 30 * DAY),
                      open_invite(0x34, 2, laptop_keys().id(), T0 + DAY),
                      open_invite(0x36, std::nullopt, TABLET, std::nullopt)};
  document.invites[3].kind = proto::DeviceKind::Agent;
  document.next = 12;
  Directory directory = signed_directory();
  directory.people.push_back({2, "bo@example.org", "Bo", T0});
  return first_version(document, directory);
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
