/*
 * Exercises the draft edits that concern people, their devices, invitations and taking a network
 * back with a recovery code. A test starts from a Known version, opens a RulesDraft on it with
 * begin(), lets functions edit that draft in place, and then reads the draft's document or
 * directory. An accepted draft is usually moved into seal_and_check, which returns the Known that
 * later steps build on, so the order of steps inside a test matters. Refusals are compared with
 * their exact message through expect_refusal.
 */
#include "quorvel/mesh/rules/draft/rules_draft_people.h"

#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/hex.h"

#include "../../rules_draft_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::DeviceKind;
using proto::MemberRole;
using proto::Place;
using testing::begin;
using testing::DAY;
using testing::expect_refusal;
using testing::id_of;
using testing::keys_of;
using testing::laptop_keys;
using testing::MINUTE;
using testing::seal_and_check;
using testing::T0;

using testing::NAS;
using testing::office;
using testing::TABLET;

// Keeps the document's order, so comparing the result pins where a device stands as well as
// whether it is there.
std::vector<std::string> device_names(const Document& document) {
  std::vector<std::string> names;
  for (const Member& member : document.devices) {
    names.push_back(member.name);
  }
  return names;
}

// The address is trimmed and lower-cased, while the name is only trimmed and keeps its capital.
// The person's number is the old value of document.next, 12 here, and next then moves on to 13.
TEST(AddPerson, NumbersThePersonFromNextAndChecksAddressAndName) {
  const Known known = office();
  RulesDraft draft = begin(known);
  auto cy = add_person_to_draft(draft, " Cy@Example.org ", "  Cy  ", MemberRole::Member);
  ASSERT_TRUE(cy) << cy.error().message();
  // begin() without a time opens the draft at T0 + MINUTE, and the new person carries that time.
  EXPECT_EQ(*cy, (proto::User{"cy@example.org", "Cy", MemberRole::Member, 0, T0 + MINUTE}));
  EXPECT_EQ(draft.document.people.back(), (Person{12, MemberRole::Member}));
  EXPECT_EQ(draft.document.next, 13u);
  // The draft is moved away here, so checks on it have to come before this line.
  seal_and_check(known, std::move(draft));

  struct Case {
    std::string name;
    std::string email;
    std::string person;
    // Empty means that the person is accepted.
    std::string want;
  };
  // Each pass appends one character of three UTF-8 bytes, so 50 of them make 150 bytes. Counted as
  // characters the name would fit into 128; its refusal below shows that bytes are what counts.
  std::string three_byte;
  for (int i = 0; i < 50; ++i) {
    three_byte += "\xe2\x82\xac";
  }
  // 128 bytes pass and 129 do not. The last row writes Bo's address with capitals and is still
  // found, and the message shows the lower-case form.
  const std::vector<Case> cases = {
      {"128 bytes", "dan@example.org", std::string(128, 'd'), ""},
      {"129 bytes", "dan@example.org", std::string(129, 'd'), std::string(NAME_TOO_LONG)},
      {"150 bytes in 50 characters", "dan@example.org", three_byte, std::string(NAME_TOO_LONG)},
      {"no address", "dan", "Dan", "invalid email address dan"},
      {"there already", "BO@example.org", "Bo", "bo@example.org is already in this network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesDraft attempt = begin(known);
    auto added = add_person_to_draft(attempt, c.email, c.person, MemberRole::Admin);
    if (c.want.empty()) {
      EXPECT_TRUE(added);
    } else {
      expect_refusal(added, c.want);
    }
  }
}

// A change of role reaches beyond the person: it changes the invitations in the document and the
// list of devices that may sign.
TEST(SetRole, MakingAnAdminShortensTheirInvitationsAndTakingItRemovesWhatTheirDevicesMade) {
  const Known known = office();
  RulesDraft draft = begin(known);
  auto bo = set_role_in_draft(draft, "bo@example.org", MemberRole::Admin);
  ASSERT_TRUE(bo);
  EXPECT_EQ(bo->role, MemberRole::Admin);
  const Document& document = draft.document;
  EXPECT_EQ(document.devices[3].role, MemberRole::Admin);
  // The reusable one went; the 30-day one ends 7 days after it was made, tomorrow's stays.
  ASSERT_EQ(document.invites.size(), 3u);
  // The seven days count from when the invitation was made. Counted from the promotion, at T0 +
  // MINUTE, the end would be a minute later than expected here.
  EXPECT_EQ(document.invites[0].until_ms, T0 + 7 * DAY);
  EXPECT_EQ(document.invites[0].role, MemberRole::Admin);
  // An end that is nearer than seven days is kept: promotion shortens an invitation and does not
  // extend it.
  EXPECT_EQ(document.invites[1].until_ms, T0 + DAY);
  const Known promoted = seal_and_check(known, std::move(draft));
  // Bo's tablet counts among the signers while he is an admin: three here, two again after the
  // demotion below.
  EXPECT_EQ(promoted.newest().header.signers.size(), 3u);

  // Taking it back removes what Bo's tablet made, the key for a machine too.
  RulesDraft demote = begin(promoted, T0 + 2 * MINUTE);
  ASSERT_TRUE(set_role_in_draft(demote, "bo@example.org", MemberRole::Member));
  // Three invitations were left after the promotion, so exactly one goes with the demotion.
  EXPECT_EQ(demote.document.invites.size(), 2u);
  EXPECT_EQ(demote.document.devices[3].role, MemberRole::Admin);
  const Known demoted = seal_and_check(promoted, std::move(demote));
  EXPECT_EQ(demoted.newest().header.signers.size(), 2u);

  // The draft acts for Ann on her laptop, the device begin() uses when given no keys. She can
  // demote Bo but not herself.
  RulesDraft own = begin(demoted, T0 + 3 * MINUTE);
  expect_refusal(set_role_in_draft(own, "ann@example.org", MemberRole::Member),
                 CANNOT_DROP_OWN_ADMIN_ROLE);
  expect_refusal(set_role_in_draft(own, "cy@example.org", MemberRole::Member),
                 "person cy@example.org not found");
}

// The result hands back the person and devices that were taken out, since the draft no longer
// holds them after the call.
TEST(RemovePerson, TakesTheirDevicesInvitationsAndRulesWithThem) {
  const Known known = office();
  RulesDraft draft = begin(known);
  auto removed = remove_person_from_draft(draft, "Bo@example.org");
  ASSERT_TRUE(removed);
  // The address was passed with a capital B; the lookup ignores that and the result has the stored
  // form.
  EXPECT_EQ(removed->person.email, "bo@example.org");
  ASSERT_EQ(removed->devices.size(), 1u);
  EXPECT_EQ(removed->devices[0].name, "tablet");
  EXPECT_EQ(removed->devices[0].user, "bo@example.org");
  const Document& document = draft.document;
  EXPECT_EQ(device_names(document), (std::vector<std::string>{"laptop", "nas", "phone"}));
  EXPECT_EQ(document.access.size(), 1u);
  EXPECT_TRUE(document.ports.empty());
  EXPECT_TRUE(document.subnets.rules.empty());
  // An approval belongs to the machine that carries the subnet, not to a person, so it outlives Bo
  // although his subnet rule is gone.
  EXPECT_EQ(document.subnets.approved.size(), 1u);
  // Bo's invitations and the one his tablet made.
  EXPECT_TRUE(document.invites.empty());
  EXPECT_EQ(document.removed, (std::vector<Removed>{{TABLET, 2, T0 + MINUTE}}));
  seal_and_check(known, std::move(draft));

  // Both refusals run on one draft, which shows that a refused call leaves it usable for the next.
  RulesDraft self = begin(known);
  expect_refusal(remove_person_from_draft(self, "ann@example.org"), CANNOT_REMOVE_YOURSELF);
  expect_refusal(remove_person_from_draft(self, "cy@example.org"),
                 "person cy@example.org not found");
}

// A device is recognised by its id. A new id gets a new entry, a known id with the same place and
// owner is renewed, and a known id with another place or owner is refused.
TEST(AdmitDevice, AddsMembersRenewsThemAndRefusesThemAsSomethingElse) {
  const Known known = office();
  RulesDraft draft = begin(known);
  proto::Waiting desk{id_of(0x40), "tablet", Place::App, 4, {}, "dan@example.org", T0, false};
  auto admitted = admit_device_in_draft(draft, desk);
  ASSERT_TRUE(admitted) << admitted.error().message();
  // Dan is added as a member without a name; the name and host number are taken.
  EXPECT_EQ(draft.directory.people.back(), (Entry{12, "dan@example.org", "", T0 + MINUTE}));
  // A clash does not refuse the device: the name gets the suffix -2, and the host number 4 it
  // asked for gives way to MAX_HOST_NUMBER.
  EXPECT_EQ(admitted->name, "tablet-2");
  EXPECT_EQ(admitted->user, "dan@example.org");
  EXPECT_EQ(draft.document.devices.back().host, MAX_HOST_NUMBER);
  // A machine that names somebody belongs to nobody; the person is added all the same.
  proto::Waiting server{id_of(0x41),       "server", Place::Machine, 90, {},
                        "eve@example.org", T0,       false};
  ASSERT_TRUE(admit_device_in_draft(draft, server));
  EXPECT_EQ(draft.document.devices.back().owner, std::nullopt);
  // Nobody else has 90, so the server keeps the number it asked for.
  EXPECT_EQ(draft.document.devices.back().host, 90);
  EXPECT_EQ(draft.directory.people.back().email, "eve@example.org");
  const Known next = seal_and_check(known, std::move(draft));

  // Asking again as what it is renews it; as something else is refused.
  RulesDraft again = begin(next, T0 + DAY);
  ASSERT_TRUE(admit_device_in_draft(again, server));
  // back() is still the server, so asking again did not append a second entry; its time of renewal
  // became the draft's time.
  EXPECT_EQ(again.document.devices.back().renewed_ms, T0 + DAY);
  // A copy with the same id, so that only the place differs from what was admitted.
  proto::Waiting as_app = server;
  as_app.place = Place::App;
  expect_refusal(admit_device_in_draft(again, as_app),
                 "server is here as something else; remove it first");
  // The same device for another person counts as something else too. The message names it
  // tablet-2, as the document does, and not tablet, as the request does.
  proto::Waiting other_owner = desk;
  other_owner.email = "bo@example.org";
  expect_refusal(admit_device_in_draft(again, other_owner),
                 "tablet-2 is here as something else; remove it first");
  seal_and_check(next, std::move(again));
}

// Devices can be given by id, as nas is here, or by name, as the tablet is further down.
TEST(RemoveDevice, DropsEveryReferenceAndIsRecordedAsRemoved) {
  const Known known = office();
  RulesDraft draft = begin(known);
  auto nas = remove_device_in_draft(draft, NAS.to_string());
  ASSERT_TRUE(nas);
  EXPECT_EQ(nas->name, "nas");
  const Document& document = draft.document;
  EXPECT_EQ(device_names(document), (std::vector<std::string>{"laptop", "phone", "tablet"}));
  // Rules that name it, its subnet, exit, web app and run-as use.
  EXPECT_EQ(document.access.size(), 2u);
  EXPECT_TRUE(document.machines.empty());
  EXPECT_TRUE(document.subnets.approved.empty());
  // A subnet rule names a range of addresses and not the machine behind it, so it stays even with
  // no approval left. An exit rule names its machine, which is why those are empty below.
  EXPECT_EQ(document.subnets.rules.size(), 1u);
  EXPECT_TRUE(document.exits.approved.empty());
  EXPECT_TRUE(document.exits.rules.empty());
  EXPECT_TRUE(document.fronts.empty());
  // The document holds the run-as setting in encoded form, so it has to be decoded before its uses
  // can be counted.
  EXPECT_EQ(proto::decode_run_as_policy(document.run_as)->uses.size(), 0u);
  EXPECT_EQ(document.removed, (std::vector<Removed>{{NAS, 2, T0 + MINUTE}}));
  // A second removal on the same draft. document is a reference into it, so the checks below see
  // both changes.
  auto tablet = remove_device_in_draft(draft, "tablet");
  ASSERT_TRUE(tablet);
  EXPECT_EQ(document.pq->keys,
            (std::vector<proto::KeyDigest>{{laptop_keys().id(), laptop_keys().pq_digest()}}));
  const Known next = seal_and_check(known, std::move(draft));

  // Back again: the removal goes.
  RulesDraft again = begin(next, T0 + DAY);
  ASSERT_TRUE(admit_device_in_draft(
      again, {NAS, "nas", Place::Machine, std::nullopt, {}, std::nullopt, T0, false}));
  // Only the entry for nas is cleared; the tablet has not come back and stays listed with its old
  // time.
  EXPECT_EQ(again.document.removed, (std::vector<Removed>{{TABLET, 2, T0 + MINUTE}}));
  seal_and_check(next, std::move(again));

  RulesDraft self = begin(known);
  // The draft is made on the laptop, so this would remove the very device that signs it.
  expect_refusal(remove_device_in_draft(self, "laptop"), ADMIN_DEVICE_CANNOT_REMOVE_ITSELF);
  // The name is trimmed before the lookup, so the message shows it without the spaces.
  expect_refusal(remove_device_in_draft(self, " ghost "), "device ghost not found");
}

// An invitation's length is given in seconds, where 0 means that it does not end.
TEST(Invites, AdminInvitationsWorkOnceAndEndWithinAWeek) {
  const Known known = office();
  const Bytes32 secret = testing::bytes_of(0x61);
  struct Case {
    std::string name;
    InviteRequest request;
    std::string want;
    // The role that the stored invitation should have, which can differ from the one asked for.
    MemberRole role = MemberRole::Member;
  };
  const std::uint64_t week = MAX_ADMIN_INVITE_SECS;
  // A full week passes and one second more does not. Ann's row is both reusable and without end
  // and gets the message about reuse, so that check comes first. The machine row asks for an admin
  // role, reusable and without end, and is accepted with the role of a member.
  const std::vector<Case> cases = {
      {"an admin's device for a week",
       {std::nullopt, DeviceKind::Client, MemberRole::Admin, false, week},
       "",
       MemberRole::Admin},
      {"an admin's device, reusable",
       {std::nullopt, DeviceKind::Client, MemberRole::Admin, true, week},
       std::string(ADMIN_KEYS_NOT_REUSABLE)},
      {"an admin's device without end",
       {std::nullopt, DeviceKind::Client, MemberRole::Admin, false, 0},
       std::string(ADMIN_INVITES_LAST_A_WEEK)},
      {"an admin's device for a week and a second",
       {std::nullopt, DeviceKind::Client, MemberRole::Admin, false, week + 1},
       std::string(ADMIN_INVITES_LAST_A_WEEK)},
      {"a device of an admin person",
       {"ann@example.org", DeviceKind::Client, MemberRole::Admin, true, 0},
       std::string(ADMIN_KEYS_NOT_REUSABLE)},
      {"a member's device as admin",
       {"bo@example.org", DeviceKind::Client, MemberRole::Admin, true, 0},
       "",
       MemberRole::Admin},
      {"a machine as admin", {std::nullopt, DeviceKind::Agent, MemberRole::Admin, true, 0}, ""},
      {"a machine of somebody",
       {"bo@example.org", DeviceKind::Agent, MemberRole::Member, false, 0},
       std::string(MACHINES_BELONG_TO_NOBODY)},
      {"somebody not here",
       {"cy@example.org", DeviceKind::Client, MemberRole::Member, false, 0},
       "person cy@example.org not found (add them with `qv user add`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesDraft draft = begin(known);
    auto until = add_invite_to_draft(draft, c.request, secret);
    if (!c.want.empty()) {
      expect_refusal(until, c.want);
      // A refused draft is not sealed; the steps below are for accepted invitations.
      continue;
    }
    ASSERT_TRUE(until) << until.error().message();
    EXPECT_EQ(draft.document.invites.back().role, c.role);
    seal_and_check(known, std::move(draft));
  }
}

// One 32-byte secret gives both values that the document stores: its Ed25519 public key, and the
// BLAKE3 hash of the join key text made from it.
TEST(Invites, AnInvitationIsTheTicketsKeyAndItsJoinKeyCanBeRevoked) {
  const Known known = office();
  const Bytes32 secret = testing::bytes_of(0x61);
  RulesDraft draft = begin(known);
  auto until = add_invite_to_draft(
      draft, {"bo@example.org", DeviceKind::Client, MemberRole::Member, true, 3600}, secret);
  ASSERT_TRUE(until);
  // The request counts in seconds and the document in milliseconds: 3600 seconds become 3,600,000
  // ms after the draft's time.
  EXPECT_EQ(*until, T0 + MINUTE + 3600ull * 1000);
  // A copy and not a reference, because it is still needed after the draft has been moved away.
  const Invite made = draft.document.invites.back();
  EXPECT_EQ(made.key, crypto::Ed25519SecretKey::from_bytes(secret)->public_key().bytes());
  EXPECT_EQ(made.gate, crypto::blake3(base::as_bytes(ticket_join_key_text(secret))));
  // The document stores Bo by his number. The information returned by the revocation below shows
  // his address instead, and the device that made the invitation by name.
  EXPECT_EQ(made.owner, 2u);
  EXPECT_EQ(made.by, laptop_keys().id());
  EXPECT_EQ(made.since, 2u);
  EXPECT_EQ(made.made_ms, T0 + MINUTE);
  const Known next = seal_and_check(known, std::move(draft));

  // The id is computed from the stored invitation, so the secret is not needed to revoke it.
  const std::string id = join_key_id_of(made);
  ASSERT_EQ(id.size(), 12u);
  RulesDraft revoke = begin(next, T0 + 2 * MINUTE);
  // Capitals and spaces around the id must not matter, as when somebody types it in.
  std::string upper = id;
  for (char& c : upper) {
    // std::toupper is undefined for negative values, which a plain char can have, hence the cast
    // to unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto info = revoke_join_key_in_draft(revoke, " " + upper + " ");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (proto::JoinKeyInfo{id, DeviceKind::Client, MemberRole::Member, true,
                                       "bo@example.org", "laptop", T0 + MINUTE, *until, 0}));
  // The office has four invitations; the new one made five, and revoking it leaves four.
  EXPECT_EQ(revoke.document.invites.size(), 4u);
  seal_and_check(next, std::move(revoke));

  // An invitation that ended can no longer be revoked by its id.
  RulesDraft late = begin(next, **until);
  // The draft's time is exactly the end, so an invitation is over at that moment and not just
  // after it. The draft starts from next, which still holds the invitation, so it is the time that
  // refuses it.
  expect_refusal(revoke_join_key_in_draft(late, id), "join key " + id + " not found");
}

// A recovery code and the two keys it stands for.
SigningKeys recovery_keys(std::uint8_t fill) {
  // The same fill gives the same code and so the same keys, while different fills stand for
  // different codes. Both keys come from the one code text.
  std::array<std::uint8_t, RECOVERY_CODE_BYTES> bytes{};
  bytes.fill(fill);
  const std::string code = format_recovery_code(bytes);
  return {*recovery_key_from_code(code), *recovery_pq_key_from_code(code)};
}

// The known version must already hold the recovery keys, so the test first seals a version that
// records them.
TEST(TakeBack, TheRecoveryCodeTakesTheNetworkBackForTheSignedInAdmin) {
  const SigningKeys recovery = recovery_keys(1);
  const SigningKeys next_recovery = recovery_keys(2);
  const Known office_now = office();
  RulesDraft with_code = begin(office_now);
  with_code.recovery = DraftRecovery{recovery.id(), recovery.pq_digest()};
  const Known known = seal_and_check(office_now, std::move(with_code));

  // Ann lost her laptop and phone, and takes the network back on a new computer.
  const testing::DeviceKeys& fresh = keys_of(50);
  // The new computer's keys are not in the known version at all; its right to act comes from the
  // recovery code.
  RulesDraft draft = begin(known, T0 + DAY, fresh);
  ASSERT_TRUE(take_back_in_draft(draft, {fresh.id(), "desk", Place::App, "ann@example.org"}));
  const Document& document = draft.document;
  // Ann's two admin devices are gone, nas and Bo's tablet stay in their order, and the new device
  // is appended.
  EXPECT_EQ(device_names(document), (std::vector<std::string>{"nas", "tablet", "desk"}));
  EXPECT_TRUE(document.invites.empty());
  EXPECT_EQ(document.recovered, (Recovery{"desk", T0 + DAY}));
  EXPECT_EQ(admins_devices(document), std::vector<EndpointId>{fresh.id()});
  for (const Member& member : document.devices) {
    EXPECT_EQ(member.role, member.id == fresh.id() ? MemberRole::Admin : MemberRole::Member);
  }
  // The new device records its own post-quantum key, and a new code replaces the used one.
  bind_device_pq_key(draft.document, fresh, MissingPqPart::Leave, {});
  draft.recovery = DraftRecovery{next_recovery.id(), next_recovery.pq_digest()};
  // The old code's keys seal this version, not the new device's. That is why the version is by the
  // recovery key while its list of signers names the new device alone.
  const Known taken = seal_and_check(known, std::move(draft), recovery);
  EXPECT_EQ(taken.newest().by, recovery.id());
  EXPECT_EQ(taken.newest().header.signers, std::vector<EndpointId>{fresh.id()});

  // Without a signed-in admin, a network that has admins is not taken back.
  RulesDraft nobody = begin(known, T0 + DAY, fresh);
  expect_refusal(take_back_in_draft(nobody, {fresh.id(), "desk", Place::App, std::nullopt}),
                 SIGN_IN_AS_ADMIN_FIRST);
  // Being signed in is not enough: Bo is known here, but as a member.
  RulesDraft member = begin(known, T0 + DAY, fresh);
  expect_refusal(take_back_in_draft(member, {fresh.id(), "desk", Place::App, "bo@example.org"}),
                 SIGN_IN_AS_ADMIN_FIRST);
}

TEST(TakeBack, ANetworkWithoutAdminPeopleIsTakenBackWithoutSigningIn) {
  Document document = testing::signed_network();
  // The laptop must not point to a person who is about to be cleared from the document.
  document.devices[0].owner.reset();
  document.people.clear();
  document.next = 2;
  // People are kept in two places, numbers and roles in the document and addresses and names in
  // the directory, so both are emptied to match.
  Directory directory = testing::signed_directory();
  directory.people.clear();
  const Known known = testing::first_version(document, directory);
  const testing::DeviceKeys& fresh = keys_of(50);
  RulesDraft draft = begin(known, T0 + DAY, fresh);
  // No address is given, and that is accepted because the network has no admin who could sign in.
  ASSERT_TRUE(take_back_in_draft(draft, {fresh.id(), "laptop", Place::App, std::nullopt}));
  // The admin device without an owner went, the machine stayed; the name is free again.
  EXPECT_EQ(device_names(draft.document), (std::vector<std::string>{"nas", "laptop"}));
  EXPECT_EQ(admins_devices(draft.document), std::vector<EndpointId>{fresh.id()});
}

} // namespace
} // namespace quorvel::mesh
