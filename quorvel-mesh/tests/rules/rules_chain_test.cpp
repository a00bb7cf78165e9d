/*
 * Checks how a chain of signed rules versions is accepted, refused, trimmed and handed on. A
 * builder adds versions, each with a document, a signed header and, unless told otherwise, a seal
 * made with a post-quantum key; a test may then alter one and sign it again.
 * check_first_rules_version turns a starting state into a Known, and check_rules_chain takes that
 * and a further slice of the chain to give a new Known or a refusal. state(from, to) counts from
 * zero and leaves out its end, so state(1, 2) holds version 2 alone. The keys and one long chain
 * are made once and shared.
 */
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_signing.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/codec.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::DeviceKeys;
using testing::expect_refusal;
using testing::RulesChainBuilder;

using testing::T0;

// The admins' devices A and B, an outsider X, and the recovery key R.
const DeviceKeys& keys(int which) {
  // Made on first use, so it is ready when the references below are initialised at start-up. Those
  // references point into this vector, which therefore has to live as long as the program and
  // never change.
  static const std::vector<DeviceKeys> all = [] {
    std::vector<DeviceKeys> made;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      made.push_back(testing::device_keys(seed));
    }
    return made;
  }();
  return all[static_cast<std::size_t>(which)];
}
const DeviceKeys& A = keys(0);
const DeviceKeys& B = keys(1);
const DeviceKeys& X = keys(2);
const DeviceKeys& R = keys(3);

// Separate calls have to give documents of one and the same network: tests make a fresh document
// for each version, and a version for another network is refused.
Document network(std::vector<const DeviceKeys*> admins, bool post_quantum) {
  return testing::network_of(admins, 1, post_quantum);
}

// Takes version 1 alone, even when the chain already holds more. ASSERT_TRUE cannot be used in a
// function that returns a value, so a failure is recorded here and the test goes on with an empty
// Known.
Known first_known(const RulesChainBuilder& chain) {
  auto known = check_first_rules_version(chain.state(0, 1));
  EXPECT_TRUE(known) << known.error().message();
  return known ? *known : Known{};
}

// Signs the header as it now stands, so that a test can change a field and be refused for that
// field rather than for a broken signature. The seal is left as it was and has to be made anew
// where it counts.
void resign(RulesChainBuilder::Version& version, const DeviceKeys& signer) {
  version.header = sign_rules_header(signer.ed, version.header.header);
}

// A sealed chain of 1001 versions, built once.
const RulesChainBuilder& long_chain() {
  static const RulesChainBuilder chain = [] {
    RulesChainBuilder made;
    const Document document = network({&A, &B}, true);
    // One version more than is kept, so that trimming has to drop version 1. i starts at 0, so A
    // signs the odd version numbers and B the even ones, and each version is dated one millisecond
    // after the one before.
    for (std::uint64_t i = 0; i < MAX_KEPT_HEADERS + 1; ++i) {
      made.add(document, i % 2 == 0 ? A : B, T0 + i);
    }
    return made;
  }();
  return chain;
}

TEST(RulesChain, ASealSwitchesPostQuantumOnForGood) {
  RulesChainBuilder chain;
  // The first option is the recovery key that the version records, here none, and the second says
  // whether it gets a seal.
  const RulesChainBuilder::Options unsealed{std::nullopt, false};
  chain.add(network({&A, &B}, false), A, T0, unsealed);
  const Known first = first_known(chain);
  EXPECT_FALSE(first.pq);
  EXPECT_EQ(first.headers.size(), 1u);
  EXPECT_TRUE(first.claims.empty());

  chain.add(network({&A, &B}, true), A, T0 + 1);
  auto sealed = check_rules_chain(first, chain.state(1, 2), T0 + 2);
  ASSERT_TRUE(sealed) << sealed.error().message();
  ASSERT_TRUE(sealed->pq);
  EXPECT_EQ(sealed->pq->devices.size(), 2u);
  EXPECT_EQ(sealed->seals.size(), 1u);

  // B is an admin and the Ed25519 signature is good, but the held state now has post-quantum keys,
  // so that no longer suffices. Version 1 was accepted in the same unsealed form because nothing
  // had been sealed before it.
  chain.add(network({&A, &B}, true), B, T0 + 3, unsealed);
  expect_refusal(check_rules_chain(*sealed, chain.state(2, 3), T0 + 4),
                 "version 3 of the rules has no post-quantum signature, which this network needs; "
                 "the admin's device that made it needs an update");
}

// Version 2 of a network of A and B with recovery key R, changed by `change` (which may sign
// again), checked after version 1.
struct LinkCase {
  std::string name;
  std::function<void(RulesChainBuilder&)> make_second;
  std::string want;
};

// Version 1 is unsealed and the network has no post-quantum keys, so the outcome depends only on
// the header, its Ed25519 signature and the recovery key. An empty `want` means that the second
// version must be accepted.
void check_link_cases(const std::vector<LinkCase>& cases) {
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    RulesChainBuilder chain;
    chain.add(network({&A, &B}, false), A, T0, {R.id(), false});
    const Known first = first_known(chain);
    c.make_second(chain);
    auto next = check_rules_chain(first, chain.state(1, chain.versions().size()), T0 + 10);
    if (c.want.empty()) {
      EXPECT_TRUE(next) << next.error().message();
    } else {
      expect_refusal(next, c.want);
    }
  }
}

TEST(RulesChain, RefusesVersionsThatDoNotFollowOrWereNotSignedByAnAdmin) {
  const RulesChainBuilder::Options unsealed{R.id(), false};
  // Gives a step that adds a version 2 with the same admins and recovery key, so that only signer
  // and time vary. The signer is captured by reference, which holds because the callers pass A, B
  // or X, which outlive the test.
  const auto second = [unsealed](const DeviceKeys& signer, std::uint64_t time) {
    return [&signer, time, unsealed](RulesChainBuilder& chain) {
      chain.add(network({&A, &B}, false), signer, time, unsealed);
    };
  };
  check_link_cases({
      {"signed by an admin", second(A, T0), ""},
      {"signed by the other admin", second(B, T0 + 5), ""},
      {"signed by an outsider", second(X, T0),
       "version 2 of the rules was not signed by an admin's device"},
      {"a millisecond earlier", second(A, T0 - 1),
       "version 2 of the rules has an earlier time than version 1"},
      {"numbered 3",
       [&](RulesChainBuilder& chain) {
         second(A, T0)(chain);
         chain.versions().back().header.header.number = 3;
         resign(chain.versions().back(), A);
       },
       "version 3 of the rules does not come after version 1"},
      {"naming another version before it",
       [&](RulesChainBuilder& chain) {
         second(A, T0)(chain);
         // `before` ties a version to the one it follows. One flipped bit breaks that tie, and
         // signing again keeps the signature good, so the link is the only thing wrong.
         chain.versions().back().header.header.before[0] ^= 1;
         resign(chain.versions().back(), A);
       },
       "version 2 of the rules does not come after version 1"},
      {"a signature of 63 bytes",
       [&](RulesChainBuilder& chain) {
         second(A, T0)(chain);
         // Ed25519 signatures are 64 bytes long, so one byte less can never verify.
         chain.versions().back().header.sig.pop_back();
       },
       "version 2 of the rules has a wrong signature"},
      {"a signature over other bytes",
       [&](RulesChainBuilder& chain) {
         second(A, T0)(chain);
         // Left unsigned on purpose: the signature still covers the old time. The new time is a
         // millisecond later and so in order, which leaves the signature as the only reason to
         // refuse.
         chain.versions().back().header.header.time_ms += 1;
       },
       "version 2 of the rules has a wrong signature"},
      // The all-zero key is a point of small order, which verifies too much to be a key.
      {"a signer key of small order",
       [&](RulesChainBuilder& chain) {
         second(A, T0)(chain);
         chain.versions().back().header.by = {};
       },
       "version 2 of the rules has a wrong signature"},
      {"with the recovery key, for one device and a new recovery key",
       [](RulesChainBuilder& chain) { chain.add(network({&B}, false), R, T0, {X.id(), false}); },
       ""},
      {"with the recovery key, for one device and no recovery key",
       [](RulesChainBuilder& chain) {
         chain.add(network({&B}, false), R, T0, {std::nullopt, false});
       },
       ""},
      {"with the recovery key, keeping two devices",
       [](RulesChainBuilder& chain) {
         // A recovery may leave only one admin device, so A and B together are one too many. The
         // next row does leave just B, and is refused because R would stay the recovery key; the
         // accepted rows above replace or drop it.
         chain.add(network({&A, &B}, false), R, T0, {X.id(), false});
       },
       "version 2 of the rules does more than a recovery code can"},
      {"with the recovery key, keeping the recovery key",
       [](RulesChainBuilder& chain) { chain.add(network({&B}, false), R, T0, {R.id(), false}); },
       "version 2 of the rules does more than a recovery code can"},
  });
}

TEST(RulesChain, RefusesAVersionSignedByARemovedAdmin) {
  RulesChainBuilder chain;
  chain.add(network({&A, &B}, true), A, T0);
  const Known first = first_known(chain);
  // Version 2 removes B's laptop and person; B signs version 3 anyway.
  Document without_b = network({&A}, true);
  without_b.removed.push_back({B.id(), 2, T0 + 1});
  // Version 2 is judged by the signers of version 1, where A is an admin. From version 3 on the
  // signers of version 2 count, and those are A alone.
  chain.add(without_b, A, T0 + 1);
  auto second = check_rules_chain(first, chain.state(1, 2), T0 + 2);
  ASSERT_TRUE(second) << second.error().message();
  // This document lists B as an admin again, which must not help. A version is judged by the
  // signers of the one before it; if its own list counted, a removed admin could write itself back
  // in.
  chain.add(network({&A, &B}, true), B, T0 + 3);
  expect_refusal(check_rules_chain(*second, chain.state(2, 3), T0 + 4),
                 "version 3 of the rules was not signed by an admin's device");
  // The same two versions in one batch are refused the same way.
  expect_refusal(check_rules_chain(first, chain.state(1, 3), T0 + 4),
                 "version 3 of the rules was not signed by an admin's device");
}

TEST(RulesChain, RefusesSealsThatDoNotHold) {
  struct Case {
    std::string name;
    std::function<void(RulesChainBuilder&)> make_second;
    std::string want;
  };
  // Version 1 is sealed in these cases, so version 2 needs a seal as well, and most rows spoil one
  // part of a version that would otherwise be accepted like the first row.
  const std::vector<Case> cases = {
      {"sealed by its signer", [](RulesChainBuilder& c) { c.add(network({&A, &B}, true), A, T0); },
       ""},
      {"sealed with another admin's key",
       [](RulesChainBuilder& c) {
         c.add(network({&A, &B}, true), A, T0);
         auto& last = c.versions().back();
         // The header is still signed by A. B is an admin too and its key is recorded, but the
         // seal has to come from the same device as the header's signature.
         last.seal = seal_rules_header(B.pq, last.header, last.seal->signers);
       },
       "version 2 of the rules has a post-quantum signature by a key that may not sign it"},
      {"a seal of version 1",
       [](RulesChainBuilder& c) {
         c.add(network({&A, &B}, true), A, T0);
         c.versions().back().seal->number = 1;
       },
       // Without a seal of its own number, version 2 has none.
       "version 2 of the rules has no post-quantum signature, which this network needs; the "
       "admin's device that made it needs an update"},
      {"a seal naming a device that cannot sign",
       [](RulesChainBuilder& c) {
         c.add(network({&A, &B}, true), A, T0);
         auto& last = c.versions().back();
         proto::Signers signers = last.seal->signers;
         // Adds an invented device with an empty digest. The seal is then made properly over the
         // longer list, so its signature is good and only the list is wrong.
         signers.devices.push_back({proto::EndpointId{{0xff}}, {}});
         last.seal = seal_rules_header(A.pq, last.header, signers);
       },
       "version 2 of the rules names post-quantum keys of devices that cannot sign"},
      {"a seal naming its devices out of order",
       [](RulesChainBuilder& c) {
         c.add(network({&A, &B}, true), A, T0);
         auto& last = c.versions().back();
         proto::Signers signers = last.seal->signers;
         // A and B swapped are still the same two devices, but a seal's list has just one accepted
         // order, so this is refused although the signature over it is good.
         std::swap(signers.devices[0], signers.devices[1]);
         last.seal = seal_rules_header(A.pq, last.header, signers);
       },
       "version 2 of the rules names post-quantum keys of devices that cannot sign"},
      // Both halves of the signature must hold on their own.
      {"a good Ed25519 signature with the seal's signature of another version",
       [](RulesChainBuilder& c) {
         // A genuine signature by A's post-quantum key, but made over version 1.
         const base::Bytes first_seal = c.versions().front().seal->sig;
         c.add(network({&A, &B}, true), A, T0);
         c.versions().back().seal->sig = first_seal;
       },
       "version 2 of the rules has a wrong post-quantum signature"},
      {"a good seal with the Ed25519 signature of another version",
       [](RulesChainBuilder& c) {
         // The reverse of the case above: the seal belongs to version 2, while the Ed25519
         // signature is A's genuine one from version 1.
         const base::Bytes first_sig = c.versions().front().header.sig;
         c.add(network({&A, &B}, true), A, T0);
         c.versions().back().header.sig = first_sig;
       },
       "version 2 of the rules has a wrong signature"},
      {"a seal signature cut short",
       [](RulesChainBuilder& c) {
         c.add(network({&A, &B}, true), A, T0);
         c.versions().back().seal->sig.pop_back();
       },
       "version 2 of the rules has a wrong post-quantum signature"},
      {"without a seal",
       [](RulesChainBuilder& c) { c.add(network({&A, &B}, true), A, T0, {std::nullopt, false}); },
       "version 2 of the rules has no post-quantum signature, which this network needs; the "
       "admin's device that made it needs an update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesChainBuilder chain;
    chain.add(network({&A, &B}, true), A, T0);
    const Known first = first_known(chain);
    c.make_second(chain);
    auto next = check_rules_chain(first, chain.state(1, 2), T0 + 10);
    if (c.want.empty()) {
      EXPECT_TRUE(next) << next.error().message();
    } else {
      expect_refusal(next, c.want);
    }
  }
}

TEST(RulesChain, RefusesASealOfAnotherVersion) {
  const RulesChainBuilder& chain = long_chain();
  const auto& first = chain.versions()[0];
  const auto& second = chain.versions()[1];
  // No digest is given to compare with, and the seal is still refused, so this check does not
  // depend on whose key made it.
  expect_refusal(verify_seal(second.header, *first.seal, std::nullopt),
                 "the post-quantum signature of version 2 is for another one");
  // The signers of the long chain alternate and A made version 1, so version 2 is B's and the
  // second call is the one that holds.
  EXPECT_TRUE(verify_seal(second.header, *second.seal, A.pq_digest()) ||
              verify_seal(second.header, *second.seal, B.pq_digest()));
  // The seal is A's genuine one for version 1. A good signature is not enough when a digest is
  // given: the key has to be the one with that digest.
  expect_refusal(
      verify_seal(first.header, *first.seal, R.pq_digest()),
      "version 1 of the rules has a post-quantum signature by a key that may not sign it");
}

TEST(RulesChain, RefusesASignerWhoseKeyTheRulesDoNotRecord) {
  RulesChainBuilder chain;
  Document only_a_key = network({&A, &B}, true);
  // B stays an admin's device but loses its recorded key digest. Its Ed25519 signature is still
  // allowed, yet the held rules cannot say which post-quantum key its seal must be made with.
  std::erase_if(only_a_key.pq->keys, [](const proto::KeyDigest& k) { return k.device == B.id(); });
  chain.add(only_a_key, A, T0);
  const Known first = first_known(chain);
  chain.add(only_a_key, B, T0 + 1);
  expect_refusal(
      check_rules_chain(first, chain.state(1, 2), T0 + 2),
      "version 2 of the rules was signed by an admin's device without a post-quantum key");
}

TEST(RulesChain, ChecksTheFirstVersionsOwnSignatureAndSeal) {
  expect_refusal(check_first_rules_version({}), NO_FIRST_VERSION);
  RulesChainBuilder chain;
  chain.add(network({&A}, true), A, T0);
  chain.add(network({&A}, true), A, T0 + 1);
  // The call accepts more than version 1: it starts there, follows the chain to its end and keeps
  // the seals of both versions.
  auto whole = check_first_rules_version(chain.state());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->newest_number(), 2u);
  EXPECT_EQ(whole->seals.size(), 2u);

  RulesChainBuilder::Version& first = chain.versions().front();
  first.seal->sig[0] ^= 1;
  expect_refusal(check_first_rules_version(chain.state()),
                 "version 1 of the rules has a wrong post-quantum signature");
  // The seal is still spoilt from the step before, so both signatures are now wrong. The message
  // names the Ed25519 one, which is therefore the first to be reported.
  first.header.sig[0] ^= 1;
  expect_refusal(check_first_rules_version(chain.state()),
                 "version 1 of the rules has a wrong signature");
}

TEST(RulesChain, SkipsHeldVersionsAndRefusesOthersOfTheSameNumber) {
  RulesChainBuilder chain;
  for (int i = 0; i < 3; ++i) {
    chain.add(network({&A, &B}, true), A, T0 + i);
  }
  auto known = check_first_rules_version(chain.state());
  ASSERT_TRUE(known) << known.error().message();
  // What is held already changes nothing.
  auto same = check_rules_chain(*known, chain.state(), T0 + 10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->headers, known->headers);
  EXPECT_EQ(same->document_bytes, known->document_bytes);
  // A replayed older version with its own document does not take the rules back.
  auto replayed = check_rules_chain(*known, chain.state(1, 2), T0 + 10);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->newest_number(), 3u);
  EXPECT_EQ(replayed->document_bytes, known->document_bytes);
  // Version 2 again, its signers in another order and signed anew: two different versions 2.
  proto::TrustState other = chain.state(1, 2);
  std::swap(other.headers[0].header.signers[0], other.headers[0].header.signers[1]);
  // A's signature over the swapped list is genuine, so the only thing that can refuse this header
  // is that it differs from the version 2 already held.
  other.headers[0] = sign_rules_header(A.ed, other.headers[0].header);
  expect_refusal(check_rules_chain(*known, other, T0 + 10),
                 "there are two different versions 2 of the rules");
  // A version dated later but with the same fields otherwise differs too.
  other = chain.state(1, 2);
  // The signature no longer fits the changed time, yet the refusal speaks of two versions: a
  // number that is already held is compared with the held header.
  other.headers[0].header.time_ms += 1;
  expect_refusal(check_rules_chain(*known, other, T0 + 10),
                 "there are two different versions 2 of the rules");
}

TEST(RulesChain, JudgesTheDateAndTheSignersAgeAgainstThePresent) {
  constexpr std::uint64_t MINUTE = 60'000;
  struct Case {
    std::string name;
    std::uint64_t time_ms;
    std::uint64_t now;
    std::uint64_t max_age_secs;
    std::string want;
  };
  // A present of 0 means that it is unknown, and no date is then judged against it. The future
  // limit includes its end: ten minutes ahead passes, one millisecond more does not. The age limit
  // leaves its end out: 3600 seconds after T0 is minute 60, when the signer has already expired.
  // Signing at minute 59 does not help if the check comes at minute 61. A maximum age of 0 sets no
  // limit.
  const std::vector<Case> cases = {
      {"ten minutes ahead", T0 + 10 * MINUTE, T0, 0, ""},
      {"ten minutes and a millisecond ahead", T0 + 10 * MINUTE + 1, T0, 0,
       "version 2 of the rules is dated too far in the future"},
      {"far ahead with the present unknown", T0 + 1000 * MINUTE, 0, 0, ""},
      // The admin's laptop was renewed at T0 and may sign for an hour.
      {"signed within the signer's hour", T0 + 59 * MINUTE, T0 + 59 * MINUTE, 3600, ""},
      {"signed as the hour ends", T0 + 60 * MINUTE, T0 + 60 * MINUTE, 3600,
       "version 2 of the rules was signed by an expired admin device"},
      {"checked after the hour", T0 + 59 * MINUTE, T0 + 61 * MINUTE, 3600,
       "version 2 of the rules was signed by an expired admin device"},
      {"after the hour with the present unknown", T0 + 59 * MINUTE, 0, 3600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = network({&A}, false);
    document.settings.max_device_age_secs = c.max_age_secs;
    document.devices[0].renewed_ms = T0;
    RulesChainBuilder chain;
    chain.add(document, A, T0, {std::nullopt, false});
    const Known first = first_known(chain);
    chain.add(document, A, c.time_ms, {std::nullopt, false});
    auto next = check_rules_chain(first, chain.state(1, 2), c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(next) << next.error().message();
    } else {
      expect_refusal(next, c.want);
    }
  }
}

TEST(RulesChain, RefusesANewestVersionWhoseDocumentDoesNotFitIt) {
  struct Case {
    std::string name;
    std::function<void(RulesChainBuilder&, proto::TrustState&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the document of version 1",
       [](RulesChainBuilder& c, proto::TrustState& s) {
         Document renamed = network({&A, &B}, true);
         // The new name makes the two documents differ. With equal documents, version 1's bytes
         // would fit version 2's digest and there would be nothing to refuse.
         renamed.name = "lab";
         c.add(renamed, A, T0);
         s = c.state(1, 2);
         s.document = c.versions().front().document;
       },
       "the rules are not the ones of version 2"},
      {"a document that fails its checks",
       [](RulesChainBuilder& c, proto::TrustState& s) {
         Document broken = network({&A, &B}, true);
         // The builder signs and seals the nameless document as it would a good one, so the chain
         // itself holds and the document's own checks have to catch it.
         broken.name.clear();
         c.add(broken, A, T0);
         s = c.state(1, 2);
       },
       std::string(NETWORK_NEEDS_NAME)},
      {"a header naming only one of the two admins",
       [](RulesChainBuilder& c, proto::TrustState& s) {
         c.add(network({&A, &B}, true), A, T0);
         auto& v = c.versions().back();
         // The header now names A alone while the document has A and B. Header and seal are both
         // made anew over the shorter list, so they agree with each other and only the comparison
         // with the document can fail.
         v.header.header.signers = {A.id()};
         resign(v, A);
         v.seal = seal_rules_header(A.pq, v.header, {{{A.id(), A.pq_digest()}}, std::nullopt});
         s = c.state(1, 2);
       },
       "version 2 of the rules names other admins' devices than its signature covers"},
      {"a seal covering other keys than the document names",
       [](RulesChainBuilder& c, proto::TrustState& s) {
         c.add(network({&A, &B}, true), A, T0);
         auto& v = c.versions().back();
         proto::Signers signers = v.seal->signers;
         // Adds a recovery digest to the seal's list that the document does not name. The seal is
         // signed over the longer list, so its signature is good.
         signers.recovery = R.pq_digest();
         v.seal = seal_rules_header(A.pq, v.header, signers);
         s = c.state(1, 2);
       },
       "version 2 of the rules names other post-quantum keys than its post-quantum signature "
       "covers, or has none"},
      {"the rules of another network",
       [](RulesChainBuilder& c, proto::TrustState& s) {
         Document other = network({&A, &B}, true);
         other.id[0] ^= 1;
         c.add(other, A, T0);
         s = c.state(1, 2);
       },
       "version 2 of the rules is for another network"},
      {"a directory that is not the document's",
       [](RulesChainBuilder& c, proto::TrustState& s) {
         c.add(network({&A, &B}, true), A, T0);
         s = c.state(1, 2);
         s.directory = *encode_directory({});
       },
       std::string(NOT_THE_DIRECTORY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesChainBuilder chain;
    chain.add(network({&A, &B}, true), A, T0);
    const Known first = first_known(chain);
    // Each case fills the state itself, since some replace the document or the directory after
    // taking the slice.
    proto::TrustState state;
    c.make(chain, state);
    expect_refusal(check_rules_chain(first, state, T0 + 10), c.want);
  }
  // Building from no headers and no document is a refusal of its own, not an empty Known.
  expect_refusal(build_known_rules({}, {}, std::nullopt, {}, nullptr, 0), NO_RULES);
}

TEST(RulesChain, RefusesAVersionThatDropsANewerSection) {
  RulesChainBuilder chain;
  chain.add(network({&A}, false), A, T0, {std::nullopt, false});
  // Version 1 as a later program wrote it: with a section of kind 11.
  RulesChainBuilder::Version& first = chain.versions().front();
  auto read = read_document_sections(first.document);
  ASSERT_TRUE(read);
  // Keeps the bytes ahead of the sections, which stand at the end of the document, by cutting off
  // the sections' encoded size. That size has to be taken before the section of kind 11 is added
  // below, or too much would be cut.
  base::Bytes later(first.document.begin(),
                    first.document.end() -
                        static_cast<std::ptrdiff_t>(proto::encode(read->sections)->size()));
  read->sections.push_back({11, {1, 2, 3}});
  ASSERT_TRUE(proto::encode_into(read->sections, later));
  first.document = later;
  // The header holds the digest of the document and the signature covers the header, so the digest
  // has to be renewed first and the header signed after it.
  first.header.header.document = document_digest(later);
  resign(first, A);
  const Known known = first_known(chain);
  // The held bytes have to keep the section that this program does not know, because version 2 can
  // only be found to drop it by comparison with them.
  ASSERT_TRUE(document_has_section(known.document_bytes, 11));
  // Version 2 as this program writes it, without what it does not know.
  chain.add(network({&A}, false), A, T0 + 1, {std::nullopt, false});
  ASSERT_FALSE(document_has_section(chain.versions().back().document, 11));
  expect_refusal(
      check_rules_chain(known, chain.state(1, 2), T0 + 2),
      "version 2 of the rules drops a newer section; update Quorvel before changing them");
}

TEST(RulesChain, KeepsThePeopleDirectoryWhileItStillFits) {
  Document document = network({&A}, false);
  const Directory directory{{}, {{1, "ann@example.org", "Ann", 0}}};
  const base::Bytes directory_bytes = *encode_directory(directory);
  // The document holds only the digest of the directory; the bytes travel beside it in the state.
  // That is why they are added to the first state by hand and may be left out of later ones.
  document.directory = directory_digest(directory_bytes);
  RulesChainBuilder chain;
  chain.add(document, A, T0, {std::nullopt, false});
  proto::TrustState first_state = chain.state(0, 1);
  first_state.directory = directory_bytes;
  auto first = check_first_rules_version(first_state);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->directory);
  EXPECT_EQ(*first->directory, directory);
  // The next version names the same directory and comes without it.
  chain.add(document, A, T0 + 1, {std::nullopt, false});
  auto second = check_rules_chain(*first, chain.state(1, 2), T0 + 2);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->directory_bytes, directory_bytes);
  // One that adds a person needs a directory of its own.
  Document more = document;
  more.people.push_back({2, proto::MemberRole::Member});
  more.next = 3;
  // This digest is of an empty directory and so differs from the held one, which can no longer be
  // carried over. Version 3 arrives without a directory and is still accepted, only with none in
  // the result.
  more.directory = directory_digest(*encode_directory({{}, {}}));
  chain.add(more, A, T0 + 3, {std::nullopt, false});
  auto third = check_rules_chain(*second, chain.state(2, 3), T0 + 4);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(third->directory);
  proto::TrustState with_directory = chain.state(2, 3);
  // These bytes do have the digest that the document names, but the directory lacks person 2, whom
  // the document lists. A matching digest is therefore not enough; the content has to fit the
  // people too.
  with_directory.directory = *encode_directory({{}, {}});
  expect_refusal(check_rules_chain(*second, with_directory, T0 + 4), DIRECTORY_DOES_NOT_FIT);
}

TEST(RulesChain, KeepsTheNewestThousandVersionsOfAThousandAndOne) {
  auto known = check_first_rules_version(long_chain().state());
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->headers.size(), MAX_KEPT_HEADERS);
  // Of 1001 versions the newest 1000 stay, so the oldest kept is version 2. The seals are trimmed
  // along with the headers, and both lists start at the same number.
  EXPECT_EQ(known->headers.front().header.number, 2u);
  EXPECT_EQ(known->newest_number(), MAX_KEPT_HEADERS + 1);
  EXPECT_EQ(known->seals.size(), MAX_KEPT_HEADERS);
  EXPECT_EQ(known->seals.front().number, 2u);

  // Step by step from the first version, the same state results.
  auto stepwise = check_first_rules_version(long_chain().state(0, 1));
  ASSERT_TRUE(stepwise);
  // Each slice starts where the last one ended: `to` = 101 brings versions 2 to 101, and the tenth
  // and last round brings 902 to 1001. The present, T0 + `to`, is one millisecond after the newest
  // version in the slice.
  for (std::size_t to = 101; to <= MAX_KEPT_HEADERS + 1; to += 100) {
    stepwise = check_rules_chain(*stepwise, long_chain().state(to - 100, to), T0 + to);
    ASSERT_TRUE(stepwise) << stepwise.error().message();
  }
  EXPECT_EQ(stepwise->headers, known->headers);
  EXPECT_EQ(stepwise->seals, known->seals);
}

TEST(RulesChain, HandsAPeerTheRecordsItLacks) {
  auto known = check_first_rules_version(long_chain().state());
  ASSERT_TRUE(known);
  const std::uint64_t newest = known->newest_number();
  // The second argument is the newest version that the peer holds. A peer that is ahead cannot be
  // given anything.
  EXPECT_FALSE(check_rules_records_tail(*known, newest + 1));
  // A peer that holds the same version still gets the newest header and seal, but no document.
  auto just_newest = check_rules_records_tail(*known, newest);
  ASSERT_TRUE(just_newest);
  EXPECT_EQ(just_newest->headers.size(), 1u);
  EXPECT_EQ(just_newest->seals.size(), 1u);
  EXPECT_TRUE(just_newest->document.empty());
  // The newest version is 1001, so a peer at 991 lacks 992 to 1001: ten versions, the first being
  // newest - 9. The document comes with them because the peer's is out of date.
  auto last_ten = check_rules_records_tail(*known, newest - 10);
  ASSERT_TRUE(last_ten);
  EXPECT_EQ(last_ten->headers.size(), 10u);
  EXPECT_EQ(last_ten->headers.front().header.number, newest - 9);
  EXPECT_EQ(last_ten->seals.size(), 10u);
  EXPECT_EQ(last_ten->document, known->document_bytes);
  // Version 1 is no longer kept, so a peer that holds nothing cannot be served.
  EXPECT_FALSE(check_rules_records_tail(*known, 0));
  // A thousand sealed versions take more than 4 MiB: they would not reach the newest.
  EXPECT_FALSE(check_rules_records_tail(*known, 1));
}

TEST(RulesChain, CountsVersionsWithinABudget) {
  const proto::TrustState state = long_chain().state(0, 3);
  // A version costs its header and its seal together. The sums below hold only if the first
  // versions of the long chain take the same number of bytes each.
  const std::size_t one =
      proto::encode(state.headers[0])->size() + proto::encode(state.seals[0])->size();
  // One byte is too little for any version, yet one is counted, so a small budget does not bring
  // the count to zero. Twice `one` just fits two versions, and a byte less falls back to one.
  // Without seals only the headers cost anything, and without headers the count is 0.
  EXPECT_EQ(count_versions_within_budget(state.headers, state.seals, 1), 1u);
  EXPECT_EQ(count_versions_within_budget(state.headers, state.seals, 2 * one), 2u);
  EXPECT_EQ(count_versions_within_budget(state.headers, state.seals, 2 * one - 1), 1u);
  EXPECT_EQ(count_versions_within_budget(state.headers, {}, 10 * one), 3u);
  EXPECT_EQ(count_versions_within_budget({}, {}, 10), 0u);
}

TEST(RulesChain, ChecksAVersionAskedForOnItsOwn) {
  const proto::TrustState state = long_chain().state(0, 3);
  // Versions 1 and 2 are held. Asking for version 2 again finds the same header, and version 3
  // follows the newest held one, so both are accepted.
  const std::span<const proto::SignedHeader> held(state.headers.data(), 2);
  EXPECT_TRUE(check_received_header(held, state.headers[1]));
  EXPECT_TRUE(check_received_header(held, state.headers[2]));
  // Has the number of the held version 1 but another time, so the two conflict.
  proto::SignedHeader changed = state.headers[0];
  changed.header.time_ms += 1;
  expect_refusal(check_received_header(held, changed),
                 "there are two different versions 1 of the rules");
  // With only version 1 held, version 3 leaves a gap and cannot be linked to it.
  const std::span<const proto::SignedHeader> only_first(state.headers.data(), 1);
  expect_refusal(check_received_header(only_first, state.headers[2]),
                 "version 3 of the rules does not come after version 1");
}

// Only the signers matter: the headers carry no signatures.
TEST(RulesChain, TellsAVersionSignedOutsideTheChainOfSigners) {
  const EndpointId a = A.id();
  const EndpointId b = B.id();
  const EndpointId r = R.id();
  // `signers` are the devices that may sign the version after this one, while `by` is the device
  // that signed this one.
  auto header = [](std::uint64_t number, EndpointId by, std::vector<EndpointId> signers) {
    proto::SignedHeader made;
    made.header.number = number;
    made.header.signers = std::move(signers);
    made.by = by;
    return made;
  };
  // The newest held version is 2 and names A and B, so either of them may sign version 3.
  Known known;
  known.headers = {header(1, a, {a}), header(2, a, {a, b})};
  Known without_signers;
  // With no signers in the newest version there is nobody who may sign the next, so even A, who
  // signed this one, counts as outside.
  without_signers.headers = {header(2, a, {})};

  struct Case {
    const char* name;
    const Known* known;
    std::vector<proto::SignedHeader> headers;
    bool outside;
  };
  // Headers up to the newest held number are passed over, which is why R's version 1 in the first
  // row does not count. After that each signer has to be named by the version before: in the third
  // row B signs 3 under {A, B}, B signs 4 under {B} and A signs 5 under {A}. The recovery key is
  // in no such list, so a recovery counts as outside.
  const std::vector<Case> cases = {
      {"nothing new", &known, {header(1, r, {r}), header(2, a, {a, b})}, false},
      {"signed by a signer of the newest", &known, {header(3, b, {a, b})}, false},
      {"each by a signer of the one before",
       &known,
       {header(3, b, {b}), header(4, b, {a}), header(5, a, {a})},
       false},
      {"by the recovery key", &known, {header(3, r, {r})}, true},
      // B signs 4, though only A may after 3.
      {"a later version outside",
       &known,
       {header(2, r, {}), header(3, a, {a}), header(4, b, {b})},
       true},
      {"after a newest version without signers", &without_signers, {header(3, a, {a})}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_outside_chain(*c.known, c.headers), c.outside);
  }
}

} // namespace
} // namespace quorvel::mesh
