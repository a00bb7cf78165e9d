/*
 * Exercises the path of a rules change: a draft is taken from a known version, edited, then signed
 * into a new version that is checked against the one before it. Claims of joining devices enter
 * when the draft begins, while ended entries leave only when it is sealed, so several tests
 * compare both moments. The helpers build signed claims and key bindings, and the last tests call
 * the naming, numbering and lookup functions on hand-made drafts. Times are fixed offsets from T0,
 * so results do not depend on the clock of the machine.
 */
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/codec.h"

#include "../../rules_draft_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorvel::mesh::rules_draft_test {
namespace {

using proto::Claim;
using proto::ClaimProof;
using proto::MemberRole;
using proto::Place;
using testing::begin;
using testing::DAY;
using testing::DeviceKeys;
using testing::expect_refusal;
using testing::first_version;
using testing::keys_of;
using testing::laptop_keys;
using testing::MINUTE;
using testing::seal_and_check;
using testing::sign;
using testing::T0;
using testing::trust_state_of;

// Each number stands for a separate key pair, and the tests below use further ones inline (13, 30,
// 40, 41). A new test key needs an unused number, or two roles would share one identity.
const DeviceKeys& TICKET = keys_of(10);
const DeviceKeys& REUSABLE_TICKET = keys_of(11);
const DeviceKeys& PASS_KEY = keys_of(12);
const DeviceKeys& TABLET = keys_of(20);
const DeviceKeys& PHONE = keys_of(21);
const DeviceKeys& OTHER_ADMIN = keys_of(2);

// Stores only the id of the ticket and the digest of its post-quantum key; the ticket itself signs
// later, in ticket_claim. The end time stays unset, so tests about ended invites set until_ms
// themselves.
Invite invite_of(const DeviceKeys& ticket, bool reusable) {
  Invite invite{ticket.id().bytes(), ticket.pq_digest(), proto::DeviceKind::Client,
                MemberRole::Member, 1};
  invite.reusable = reusable;
  invite.made_ms = T0;
  invite.by = laptop_keys().id();
  invite.since = 1;
  return invite;
}

// The claim is built with an empty signature first, because the signed message is made from its
// device, place and proof. Name, host and time are not passed to claim_message, so a test may vary
// them without signing anew.
Claim ticket_claim(const DeviceKeys& device, const DeviceKeys& ticket, std::string name,
                   std::optional<std::uint16_t> host) {
  Claim claim{device.id(),     Place::App, {ClaimProof::Ticket{ticket.id().bytes(), {}}},
              std::move(name), host,       T0};
  std::get<ClaimProof::Ticket>(claim.proof.value).sig =
      sign(ticket, claim_message(testing::bytes_of(0x4e), claim.device, claim.place, claim.proof));
  return claim;
}

// Two signatures in a chain: the laptop signs the pass, which names PASS_KEY, and PASS_KEY signs
// the claim for the joining device. The pass has to be signed before it is put into the claim,
// since the claim's message is made from a proof that contains the pass.
Claim pass_claim(const DeviceKeys& device, std::string name) {
  proto::Pass pass{PASS_KEY.id().bytes(), laptop_keys().id(), 1, T0 + 30 * MINUTE, {}};
  pass.sig = sign(laptop_keys(), pass_message(pass, testing::bytes_of(0x4e)));
  Claim claim{device.id(), Place::App, {ClaimProof::Pass{pass, {}}}, std::move(name), 2, T0};
  std::get<ClaimProof::Pass>(claim.proof.value).sig = sign(
      PASS_KEY, claim_message(testing::bytes_of(0x4e), claim.device, claim.place, claim.proof));
  return claim;
}

// Both halves of the device's keys sign the same message, made of its id and its post-quantum
// public key, so the binding carries one signature from each half.
proto::Binding binding_of(const DeviceKeys& keys) {
  const base::Bytes message = binding_message(keys.id(), keys.pq.public_key);
  const auto pq = crypto::ml_dsa_65_sign(keys.pq.secret_key.view(), message, {});
  return {keys.id(), base::Bytes(keys.pq.public_key.begin(), keys.pq.public_key.end()),
          sign(keys, message), base::Bytes(pq->begin(), pq->end())};
}

TEST(RulesDraft, BeginsWithTheNextNumberAndNeedsThePeopleList) {
  Known known = first_version();
  const RulesDraft draft = begin(known, T0 + 5);
  EXPECT_EQ(draft.number, 2u);
  EXPECT_EQ(draft.time_ms, T0 + 5);
  EXPECT_EQ(draft.by, laptop_keys().id());
  EXPECT_EQ(draft.document, known.document);
  EXPECT_EQ(draft.directory, *known.directory);
  EXPECT_EQ(draft.recovery, std::nullopt);
  // The list of people is optional in a known version, but a draft holds a full copy of it, so
  // without one there is nothing to begin from.
  known.directory.reset();
  expect_refusal(begin_rules_draft(known, laptop_keys().id(), T0), NO_PEOPLE_LIST_YET);
}

TEST(RulesDraft, SignsInTheDevicesThatJoinedSince) {
  Document document = testing::signed_network();
  document.invites = {invite_of(TICKET, false), invite_of(REUSABLE_TICKET, true)};
  Known known = first_version(document, testing::signed_directory());
  // The name "laptop" is taken, so the joining tablet came without one; host 2 is the machine's.
  known.claims = {ticket_claim(TABLET, TICKET, "laptop", 2),
                  ticket_claim(PHONE, REUSABLE_TICKET, "", std::nullopt)};
  // Claims are taken in order, and each new member counts for the next one. The tablet gets
  // "device" and the top host number, so the phone, which also brings no name or host, gets
  // "device-2" and the number below. The two members of the signed network keep places 0 and 1.
  RulesDraft draft = begin(known);
  ASSERT_EQ(draft.document.devices.size(), 4u);
  const Member& tablet = draft.document.devices[2];
  EXPECT_EQ(tablet.id, TABLET.id());
  EXPECT_EQ(tablet.name, "device");
  EXPECT_EQ(tablet.host, MAX_HOST_NUMBER);
  const Member& phone = draft.document.devices[3];
  EXPECT_EQ(phone.name, "device-2");
  EXPECT_EQ(phone.host, MAX_HOST_NUMBER - 1);
  // The single-use ticket is spent, the reusable one stays.
  EXPECT_EQ(draft.document.invites, std::vector<Invite>{invite_of(REUSABLE_TICKET, true)});
  // Once the joined devices stand in the signed document, their claims have done their work and
  // the next known version starts with none.
  const Known next = seal_and_check(known, std::move(draft));
  EXPECT_TRUE(next.claims.empty());

  // A pass is spent once, and a claim of a member replaces its entry.
  Known passed = first_version();
  passed.claims = {pass_claim(TABLET, "tab")};
  RulesDraft with_pass = begin(passed);
  // The recorded time is the end of the pass, T0 + 30 minutes, not the time of the claim, which
  // was T0. Pruning later counts from this value.
  EXPECT_EQ(with_pass.document.spent_passes,
            (std::vector<SpentPass>{{PASS_KEY.id().bytes(), T0 + 30 * MINUTE}}));
  ASSERT_EQ(with_pass.document.devices.size(), 3u);
  // Its wished host 2 is the machine's.
  EXPECT_EQ(with_pass.document.devices[2].host, MAX_HOST_NUMBER);
  seal_and_check(passed, std::move(with_pass));
}

TEST(RulesDraft, ADraftThatChangesNothingIsNoChangeEvenWhenEntriesEnded) {
  Document document = testing::signed_network();
  Invite ended = invite_of(TICKET, false);
  ended.until_ms = T0 + MINUTE;
  document.invites = {ended};
  const Known known = first_version(document, testing::signed_directory());
  // The result has two layers: an error when signing is refused, and otherwise an optional that is
  // empty when there is nothing to sign. The invite ended almost 60 days earlier, yet dropping it
  // does not count as a change, so merely opening and signing a draft makes no new version.
  auto same = sign_rules_draft(begin(known, T0 + 60 * DAY), &known, laptop_keys());
  ASSERT_TRUE(same) << same.error().chain_text();
  EXPECT_EQ(*same, std::nullopt);

  // A new recovery key, or a changed directory, is a change.
  RulesDraft recovery = begin(known, T0 + 60 * DAY);
  // The recovery key is set beside the document in the draft. Signing splits it: the id goes into
  // the header and the post-quantum digest into the document, which is why both are checked.
  recovery.recovery = DraftRecovery{keys_of(30).id(), keys_of(30).pq_digest()};
  const Known recovered = seal_and_check(known, std::move(recovery));
  EXPECT_EQ(recovered.newest().header.recovery, keys_of(30).id());
  EXPECT_EQ(recovered.document.pq->recovery, keys_of(30).pq_digest());
  // Pruned once there was a change to sign.
  EXPECT_TRUE(recovered.document.invites.empty());
  RulesDraft renamed = begin(recovered, T0 + 61 * DAY);
  renamed.directory.people[0].name = "Ann B.";
  seal_and_check(recovered, std::move(renamed));
}

// Each kind of entry is tested at its exact limit: one that ended precisely the kept time ago is
// dropped, and one that ended a millisecond later stays.
TEST(RulesDraft, SealingPrunesWhatEndedLongEnoughAgo) {
  const std::uint64_t now = T0 + 100 * DAY;
  Document document = testing::signed_network();
  Invite ended = invite_of(TICKET, false);
  ended.until_ms = now - ENDED_INVITE_KEPT_MS;
  Invite ending = invite_of(keys_of(13), false);
  ending.until_ms = now - ENDED_INVITE_KEPT_MS + 1;
  // Removals must also be older than the oldest remaining invite, here version 5. So 0x72 with
  // version 4 goes, while 0x71 with version 5 stays although its time is up. The dropped invite is
  // of version 1 and no longer counts; if it did, 0x72 would stay too.
  ending.since = 5;
  document.invites = {ended, ending};
  document.removed = {{testing::id_of(0x71), 5, now - REMOVED_DEVICE_KEPT_MS},
                      {testing::id_of(0x72), 4, now - REMOVED_DEVICE_KEPT_MS},
                      {testing::id_of(0x73), 4, now - REMOVED_DEVICE_KEPT_MS + 1}};
  document.spent_passes = {{testing::bytes_of(0x81), now - SPENT_PASS_KEPT_MS},
                           {testing::bytes_of(0x82), now - SPENT_PASS_KEPT_MS + 1}};
  RulesDraft draft{document, testing::signed_directory(), 1, now, laptop_keys().id(), std::nullopt};
  // A null version before means this is the first one, so there is nothing to compare with and the
  // draft is signed as it stands after pruning.
  auto sealed = sign_rules_draft(std::move(draft), nullptr, laptop_keys());
  ASSERT_TRUE(sealed && *sealed);
  // Reading the signed bytes back shows that the pruned lists are what was signed, which the
  // moved-from draft could not tell.
  auto read = decode_document((*sealed)->document);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->invites, std::vector<Invite>{ending});
  // Removal 5 is not older than the open invitation of version 5, so it stays.
  EXPECT_EQ(read->removed,
            (std::vector<Removed>{{testing::id_of(0x71), 5, now - REMOVED_DEVICE_KEPT_MS},
                                  {testing::id_of(0x73), 4, now - REMOVED_DEVICE_KEPT_MS + 1}}));
  EXPECT_EQ(read->spent_passes,
            (std::vector<SpentPass>{{testing::bytes_of(0x82), now - SPENT_PASS_KEPT_MS + 1}}));
}

TEST(RulesDraft, TheHeaderFollowsTheVersionBeforeEvenOnAClockThatWentBack) {
  const Known known = first_version();
  // The draft asks for a time one day before T0, but the header below gets T0 + 1. Time in the
  // chain has to move forward, so signing steps past the version before instead of following a
  // clock that went back.
  RulesDraft draft = begin(known, T0 - DAY);
  draft.document.name = "home";
  auto sealed = sign_rules_draft(std::move(draft), &known, laptop_keys());
  ASSERT_TRUE(sealed && *sealed);
  const proto::Header& header = (*sealed)->headers.at(0).header;
  EXPECT_EQ(header.number, 2u);
  EXPECT_EQ(header.before, hash_rules_header(known.newest().header));
  EXPECT_EQ(header.time_ms, T0 + 1);
  EXPECT_EQ(header.signers, std::vector<EndpointId>{laptop_keys().id()});
  // The digest is taken over the very bytes that are sent, so encoding the document again in
  // another way would break the link between header and document.
  EXPECT_EQ(header.document, document_digest((*sealed)->document));
  EXPECT_TRUE(check_rules_chain(known, testing::trust_state_of(**sealed), T0 + 2));
}

TEST(RulesDraft, RefusalsOfTheChecksComeBackAndNothingIsSigned) {
  const Known known = first_version();
  RulesDraft bad_name = begin(known);
  bad_name.document.devices[1].name = "NAS";
  expect_refusal(sign_rules_draft(std::move(bad_name), &known, laptop_keys()),
                 "NAS is not a name for a device");
  RulesDraft lost_person = begin(known);
  // The document still lists the person whose directory entry is gone. The two lists are edited
  // separately in a draft, so a change to one must be matched in the other before signing.
  lost_person.directory.people.clear();
  expect_refusal(sign_rules_draft(std::move(lost_person), &known, laptop_keys()),
                 DIRECTORY_DOES_NOT_FIT);
}

TEST(RulesDraft, AVersionAfterOneOfALaterProgramLeavesItsSectionsOutAndIsRefused) {
  const Known known = first_version();
  // Version 1 as a later program wrote it, with a section of kind 11.
  auto read = read_document_sections(known.document_bytes);
  ASSERT_TRUE(read);
  // The sections are the tail of the encoded document. Subtracting their encoded size gives the
  // length of the part before them, which is copied unchanged before the longer list of sections
  // is appended.
  const std::size_t base_size = known.document_bytes.size() - proto::encode(read->sections)->size();
  base::Bytes later(known.document_bytes.begin(),
                    known.document_bytes.begin() + static_cast<std::ptrdiff_t>(base_size));
  read->sections.push_back({11, {9, 9}});
  ASSERT_TRUE(proto::encode_into(read->sections, later));
  // The changed bytes need a new digest in the header, and with it a new signature and a new seal.
  // The order matters: the seal is made from the header that has already been signed.
  proto::Header header = known.newest().header;
  header.document = document_digest(later);
  proto::TrustState state;
  state.headers = {sign_rules_header(laptop_keys().ed, header)};
  state.seals = {
      seal_rules_header(laptop_keys().pq, state.headers[0], *document_pq_signers(known.document))};
  state.document = later;
  state.directory = known.directory_bytes;
  // An unknown section does not stop a device from accepting the version; only a following version
  // that leaves the section out is refused.
  auto first = check_first_rules_version(state);
  ASSERT_TRUE(first) << first.error().chain_text();

  // This program cannot show what the section says, so it does not sign it again, and the
  // version that goes without it is refused by every device.
  RulesDraft draft = begin(*first);
  draft.document.name = "home";
  // Read before the draft is moved into the signing call, since the chain check further down needs
  // the same time.
  const std::uint64_t now = draft.time_ms;
  auto sealed = sign_rules_draft(std::move(draft), &*first, laptop_keys());
  ASSERT_TRUE(sealed && *sealed) << (sealed ? "no change" : sealed.error().chain_text());
  EXPECT_FALSE(document_has_section((*sealed)->document, 11));
  expect_refusal(
      check_rules_chain(*first, trust_state_of(**sealed), now),
      "version 2 of the rules drops a newer section; update Quorvel before changing them");
}

// The office with Bo, an admin too, and his desk, whose post-quantum key the rules lack.
Known with_second_admin(bool post_quantum) {
  Document document = testing::signed_network();
  if (!post_quantum) {
    // Without this part the first version carries no seals at all, which is the starting point for
    // the binding test. With it, the laptop's key is recorded but the desk's is not.
    document.pq.reset();
  }
  document.people.push_back({2, MemberRole::Admin});
  document.devices.push_back(
      {OTHER_ADMIN.id(), "desk", Place::App, MemberRole::Admin, 2, {}, 3, T0});
  // Numbers 1 and 2 are taken by the two people, so the counter has to move on to 3 for whatever
  // is added next.
  document.next = 3;
  Directory directory = testing::signed_directory();
  directory.people.push_back({2, "bo@example.org", "Bo", T0});
  return first_version(document, directory);
}

TEST(RulesDraft, PostQuantumKeysAreBoundOnceAndTheVersionIsSealedWithThem) {
  const Known plain = with_second_admin(false);
  EXPECT_TRUE(plain.seals.empty());

  // Without a part to bind into, nothing happens unless it is made.
  RulesDraft draft = begin(plain);
  const std::vector<proto::Binding> bindings = {binding_of(OTHER_ADMIN), binding_of(TABLET)};
  // The laptop passes its own keys for itself, and the bindings speak for other devices. Leave
  // keeps a document without the part as it is, while Create adds it first and then fills it.
  bind_device_pq_key(draft.document, laptop_keys(), MissingPqPart::Leave, bindings);
  EXPECT_EQ(draft.document.pq, std::nullopt);
  bind_device_pq_key(draft.document, laptop_keys(), MissingPqPart::Create, bindings);
  ASSERT_TRUE(draft.document.pq);
  // The tablet is no member; its binding is not taken.
  std::vector<proto::KeyDigest> want = {{laptop_keys().id(), laptop_keys().pq_digest()},
                                        {OTHER_ADMIN.id(), OTHER_ADMIN.pq_digest()}};
  // The recorded keys are in order of device id, and the comparison depends on order, so the
  // expected list is sorted the same way.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
  EXPECT_EQ(draft.document.pq->keys, want);
  const Known sealed = seal_and_check(plain, std::move(draft));
  ASSERT_TRUE(sealed.pq);
  EXPECT_EQ(sealed.pq->devices, want);

  // A digest once recorded stays, whatever a binding says later.
  RulesDraft again = begin(sealed);
  proto::Binding other = binding_of(keys_of(40));
  other.device = OTHER_ADMIN.id();
  bind_device_pq_key(again.document, laptop_keys(), MissingPqPart::Leave, {&other, 1});
  EXPECT_EQ(again.document.pq->keys, want);
  // The other admin signs the next version with the key the rules record for it.
  again.document.name = "home";
  seal_and_check(sealed, std::move(again), OTHER_ADMIN);
}

TEST(RulesDraft, TheSigningKeyMustBeThePostQuantumKeyTheRulesRecord) {
  const Known known = with_second_admin(true);
  // The name is changed so that there is something to sign; an unchanged draft would come back as
  // an empty result instead of reaching the refusal under test.
  const auto changed = [&](const DeviceKeys& by) {
    RulesDraft draft = begin(known, T0 + MINUTE, by);
    draft.document.name = "home";
    return sign_rules_draft(std::move(draft), &known, by);
  };
  expect_refusal(changed(OTHER_ADMIN), NO_PQ_KEY_RECORDED_YET);
  // A fresh copy is made because the keys from keys_of are shared by the tests. The id is still
  // the laptop's, a known member, so only the digest of the swapped post-quantum half can cause
  // the refusal.
  DeviceKeys laptop_with_other_pq = testing::device_keys(1);
  laptop_with_other_pq.pq = keys_of(41).pq;
  expect_refusal(changed(laptop_with_other_pq), OTHER_PQ_KEY_RECORDED);

  // The recovery key signs with the post-quantum half the rules record for it.
  const DeviceKeys& recovery = keys_of(30);
  RulesDraft with_recovery = begin(known);
  with_recovery.recovery = DraftRecovery{recovery.id(), recovery.pq_digest()};
  const Known recoverable = seal_and_check(known, std::move(with_recovery));
  DeviceKeys recovery_with_other_pq = testing::device_keys(30);
  recovery_with_other_pq.pq = keys_of(41).pq;
  RulesDraft taken_back = begin(recoverable, T0 + 2 * MINUTE, recovery_with_other_pq);
  taken_back.document.name = "home";
  // The draft no longer names a recovery key, but its signer is still held to the digest that the
  // version before recorded.
  taken_back.recovery.reset();
  expect_refusal(sign_rules_draft(std::move(taken_back), &recoverable, recovery_with_other_pq),
                 OTHER_PQ_KEY_RECORDED);
}

TEST(DraftHelpers, NewNamesAvoidMembersAndNamesInRules) {
  RulesDraft draft{testing::signed_network(),
                   testing::signed_directory(),
                   2,
                   T0,
                   laptop_keys().id(),
                   std::nullopt};
  // No device is called "device", but a rule names it, and a newcomer given that name would fall
  // under the rule. That is why the wishes that fall back to the default end up as "device-2".
  draft.document.access = {
      {2, {{proto::Selector::Any{}}, {proto::Selector::Device{"device"}}, {1}}}};
  const std::string long_name(64, 'a');
  struct Case {
    std::string wished;
    std::string want;
  };
  // A valid name that is taken gets a number, while an empty or invalid wish falls back to
  // "device". A name of 64 letters is cut to 56.
  const std::vector<Case> cases = {
      {"tab", "tab"},        {"laptop", "laptop-2"},
      {"", "device-2"},      {"Not A Name", "device-2"},
      {"tag:x", "device-2"}, {long_name, std::string(56, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wished);
    EXPECT_EQ(make_unique_device_name(draft, c.wished), c.want);
  }
  draft.document.devices.push_back(draft.document.devices[1]);
  draft.document.devices.back().name = "laptop-2";
  EXPECT_EQ(make_unique_device_name(draft, "laptop"), "laptop-3");
}

TEST(DraftHelpers, HostNumbersAreTakenFromTheTop) {
  std::vector<Member> members(3);
  members[0].host = MAX_HOST_NUMBER;
  members[1].host = MAX_HOST_NUMBER - 1;
  EXPECT_EQ(pick_free_host_number(members), MAX_HOST_NUMBER - 2);
  // Fills the numbers 1 to MAX_HOST_NUMBER, so the search has to run through the whole range
  // before giving up. Freeing entry 0 then shows that 1 is the lowest number handed out.
  std::vector<Member> full(MAX_HOST_NUMBER);
  for (std::uint16_t i = 0; i < MAX_HOST_NUMBER; ++i) {
    full[i].host = static_cast<std::uint16_t>(i + 1);
  }
  EXPECT_EQ(pick_free_host_number(full), std::nullopt);
  full[0].host.reset();
  EXPECT_EQ(pick_free_host_number(full), 1);
}

TEST(DraftHelpers, MembersArePeopleAndDevicesAsTheListsShowThem) {
  RulesDraft draft{testing::signed_network(),
                   testing::signed_directory(),
                   2,
                   T0 + 5,
                   laptop_keys().id(),
                   std::nullopt};
  const auto& devices = draft.document.devices;
  // Spaces around the typed text are ignored. Ids match in either case, but names do not, so "NAS"
  // misses the device "nas", and the refusal quotes the trimmed text.
  EXPECT_EQ(find_member_by_name_or_id(devices, " nas "), 1u);
  EXPECT_EQ(find_member_by_name_or_id(devices, laptop_keys().id().to_string()), 0u);
  std::string upper = laptop_keys().id().to_string();
  for (char& c : upper) {
    // toupper is undefined for negative values other than EOF, and a plain char can be negative,
    // hence the cast.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(find_member_by_name_or_id(devices, upper), 0u);
  expect_refusal(find_member_by_name_or_id(devices, " NAS "), "device NAS not found");

  auto ann = person_entry_by_number(draft, 1);
  ASSERT_TRUE(ann);
  // The entry is joined from two lists by the person's number: email and name come from the
  // directory, the role from the document. A number has to be in both, as the case of number 3
  // shows.
  EXPECT_EQ(*ann, (proto::User{"ann@example.org", "Ann", MemberRole::Admin, 1, T0}));
  expect_refusal(person_entry_by_number(draft, 2), PERSON_NOT_FOUND);
  // In the directory but not among the people: no entry.
  draft.directory.people.push_back({3, "cy@example.org", "", T0});
  expect_refusal(person_entry_by_number(draft, 3), PERSON_NOT_FOUND);

  const proto::Device laptop = device_entry_with_owner(draft, devices[0]);
  EXPECT_EQ(laptop.user, "ann@example.org");
  EXPECT_EQ(laptop.role, MemberRole::Admin);
  EXPECT_EQ(device_entry_with_owner(draft, devices[1]).user, std::nullopt);
}

TEST(RecoveryCodeTypedBack, MatchesTheAskedGroupsInTheirOrder) {
  // Eight groups counted from 0, so the asked groups 0 and 2 are ABCD and JKLM. Case, outer spaces
  // and the choice between space and dash do not matter, but order and completeness do.
  const std::string code = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789";
  const std::vector<std::size_t> first_and_third = {0, 2};
  EXPECT_TRUE(recovery_code_matches(code, first_and_third, "abcd jklm"));
  EXPECT_TRUE(recovery_code_matches(code, first_and_third, " ABCD-JKLM "));
  EXPECT_FALSE(recovery_code_matches(code, first_and_third, "jklm abcd"));
  EXPECT_FALSE(recovery_code_matches(code, first_and_third, "abcd"));
  // Group 7 is the last one, and 8 does not exist and is skipped, so typing "6789" alone is a full
  // answer.
  const std::vector<std::size_t> past_the_end = {7, 8};
  EXPECT_TRUE(recovery_code_matches(code, past_the_end, "6789"));
}

} // namespace
} // namespace quorvel::mesh::rules_draft_test
