/*
 * Checks how devices join a network by claims: with a ticket from an invitation, with a pass, or
 * with a yes from a member's device. The helpers build a small network and correctly signed
 * claims, which tests then bend in one respect. Claims are tested singly through
 * `check_join_claim`, then in batches through the selection for a draft, and last as part of the
 * `Known` state, where held claims and the document's devices are merged into one list of members.
 * New claims meet strict checks, while those looked at again are treated leniently.
 */
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "../rules_draft_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::Claim;
using proto::ClaimProof;
using proto::MemberRole;
using proto::Place;
using testing::DeviceKeys;
using testing::expect_refusal;
using testing::keys_of;
using testing::sign;

using testing::DAY;
using testing::MINUTE;
using testing::T0;

// Who is who: the admin's laptop, person 1's tablet, person 2's phone, the machine, and keys
// of tickets, passes and joining devices.
const DeviceKeys& ADMIN = keys_of(1);
const DeviceKeys& MEMBER_TABLET = keys_of(2);
const DeviceKeys& MEMBER_PHONE = keys_of(3);
const DeviceKeys& MACHINE_TICKET = keys_of(10);
const DeviceKeys& CLIENT_TICKET = keys_of(11);
const DeviceKeys& PERSON_PASS = keys_of(12);
const DeviceKeys& NEW_DEVICE = keys_of(20);
const DeviceKeys& OTHER_DEVICE = keys_of(21);
// The machine has an id but no keys here, so it cannot sign. Tests that let it claim or vouch
// write this id into a claim signed by another device.
const EndpointId NAS_ID = testing::id_of(0x6d);

Document joining_network() {
  Document d;
  // The claim and pass helpers repeat this id in what they sign. If the two differ, signatures
  // stop matching and cases meant to hold are refused.
  d.id = testing::bytes_of(0x4e);
  d.name = "office";
  d.ranges = testing::valid_ranges();
  d.dns.older = true;
  d.people = {{1, MemberRole::Admin}, {2, MemberRole::Member}};
  d.devices = {
      {ADMIN.id(), "laptop", Place::App, MemberRole::Admin, 1, {}, 1, T0},
      {MEMBER_TABLET.id(), "tablet", Place::App, MemberRole::Member, 1, {}, 2, T0},
      {MEMBER_PHONE.id(), "phone", Place::App, MemberRole::Member, 2, {}, 3, T0 - 5},
      {NAS_ID, "nas", Place::Machine, MemberRole::Member, std::nullopt, {}, 4, T0},
  };
  // A single-use ticket for a machine that ends an hour after T0. `since` is the rules version it
  // is counted from, and removals are compared with it.
  Invite machine{MACHINE_TICKET.id().bytes(), testing::bytes_of(1), proto::DeviceKind::Agent,
                 MemberRole::Member};
  machine.made_ms = T0 - 10;
  machine.until_ms = T0 + 60 * MINUTE;
  machine.by = ADMIN.id();
  machine.since = 1;
  // This invitation names person 2 as owner, so devices that join by it belong to that person
  // although the claim does not say so.
  Invite reusable{CLIENT_TICKET.id().bytes(), testing::bytes_of(2), proto::DeviceKind::Client,
                  MemberRole::Member, 2};
  reusable.reusable = true;
  reusable.made_ms = T0 - 20;
  reusable.by = ADMIN.id();
  reusable.since = 1;
  d.invites = {machine, reusable};
  d.next = 3;
  return d;
}

Known known_of(const Document& document) {
  testing::RulesChainBuilder chain;
  chain.add(document, ADMIN, T0, {std::nullopt, false});
  auto known = check_first_rules_version(chain.state());
  if (!known) {
    // The helper has to return a `Known` and has none to give, so it records the reason and then
    // ends the whole test program. A document passed in must therefore be acceptable as a first
    // version.
    ADD_FAILURE() << known.error().message();
    std::abort();
  }
  return *known;
}

// The proof goes in with an empty signature, the message is made from it, and only then is the
// signature filled in. It is made with the ticket's key, not the device's. Name, host and time are
// not handed to `claim_message`, so the signature does not cover them.
Claim ticket_claim(const DeviceKeys& device, Place place, const DeviceKeys& ticket,
                   std::string name = "new", std::optional<std::uint16_t> host = 9) {
  Claim claim{device.id(),     place, {ClaimProof::Ticket{ticket.id().bytes(), {}}},
              std::move(name), host,  T0};
  std::get<ClaimProof::Ticket>(claim.proof.value).sig =
      sign(ticket, claim_message(testing::bytes_of(0x4e), claim.device, place, claim.proof));
  return claim;
}

proto::Pass make_pass(const DeviceKeys& by, std::uint64_t until_ms, std::uint64_t number = 1) {
  // The pass holds the public key of PERSON_PASS and is signed by the member's device, so a pass
  // has one key for its maker and one for its use.
  proto::Pass pass{PERSON_PASS.id().bytes(), by.id(), number, until_ms, {}};
  pass.sig = sign(by, pass_message(pass, testing::bytes_of(0x4e)));
  return pass;
}

// Two signatures have to hold: the one inside the pass, by the member's device, and this one, by
// the pass's own key. Always signing with PERSON_PASS fits because `make_pass` puts that key into
// every pass.
Claim pass_claim(const DeviceKeys& device, const proto::Pass& pass, Place place = Place::App) {
  Claim claim{device.id(), place, {ClaimProof::Pass{pass, {}}}, "new", std::nullopt, T0};
  std::get<ClaimProof::Pass>(claim.proof.value).sig =
      sign(PERSON_PASS, claim_message(testing::bytes_of(0x4e), claim.device, place, claim.proof));
  return claim;
}

// The signature covers the time and the version number along with the device and its place, so a
// field changed afterwards makes it wrong.
Claim vouch_claim(const DeviceKeys& device, const DeviceKeys& by, std::uint64_t time_ms,
                  std::uint64_t number = 1, Place place = Place::App) {
  Claim claim{device.id(), place,        {ClaimProof::Vouch{by.id(), number, time_ms, {}}},
              "new",       std::nullopt, T0};
  std::get<ClaimProof::Vouch>(claim.proof.value).sig =
      sign(by, claim_message(testing::bytes_of(0x4e), claim.device, place, claim.proof));
  return claim;
}

struct ClaimCase {
  std::string name;
  std::function<Claim()> claim;
  // Empty: accepted.
  std::string want;
  // An action that does nothing rather than an empty function, since `check_claim_cases` calls it
  // without looking and calling an empty `std::function` throws.
  std::function<void(Document&)> change = [](Document&) {
  };
  std::uint64_t now = T0 + MINUTE;
  bool lenient = false;
};

void check_claim_cases(const std::vector<ClaimCase>& cases) {
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that a change by one case does not reach the next.
    Document document = joining_network();
    c.change(document);
    auto entry = check_join_claim(document, 1, {}, c.claim(), c.now, c.lenient);
    if (c.want.empty()) {
      EXPECT_TRUE(entry) << entry.error().message();
    } else {
      expect_refusal(entry, c.want);
    }
  }
}

TEST(JoinClaim, TicketsOpenOnlyTheirOwnInvitations) {
  const auto machine = [] {
    return ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET);
  };
  const auto app = [] {
    return ticket_claim(NEW_DEVICE, Place::App, CLIENT_TICKET);
  };
  // A ticket is still taken for a week after its end: one millisecond before the week is over it
  // holds, exactly at the week it does not. When looked at again it holds even then, so that a
  // device already let in does not fall out because its ticket has aged.
  check_claim_cases({
      {"a machine with its ticket", machine, ""},
      {"a ticket nobody made", [] { return ticket_claim(NEW_DEVICE, Place::App, MEMBER_PHONE); },
       std::string(TICKET_NOT_OPEN)},
      {"a signature by another key",
       [] {
         Claim claim = ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET);
         std::get<ClaimProof::Ticket>(claim.proof.value).sig =
             sign(PERSON_PASS,
                  claim_message(testing::bytes_of(0x4e), claim.device, claim.place, claim.proof));
         return claim;
       },
       std::string(LACKS_TICKET_SECRET)},
      {"a device removed at the ticket's version", machine, std::string(REMOVED_AFTER_TICKET),
       [](Document& d) {
         // The removal carries version 1, the same as the ticket's `since`. Equal numbers already
         // refuse, so a ticket does not bring back a device removed in the version it counts from.
         d.removed = {{NEW_DEVICE.id(), 1, T0}};
       }},
      {"a machine's ticket for an app",
       [] { return ticket_claim(NEW_DEVICE, Place::App, MACHINE_TICKET); },
       std::string(TICKET_FOR_OTHER_KIND)},
      {"a person's ticket for a machine",
       [] { return ticket_claim(NEW_DEVICE, Place::Machine, CLIENT_TICKET); },
       std::string(TICKET_FOR_OTHER_KIND)},
      {"a week after the ticket's end", machine, std::string(TICKET_ENDED), [](Document&) {},
       T0 + 60 * MINUTE + 7 * DAY},
      {"a week after the ticket's end, looked at again", machine, "", [](Document&) {},
       T0 + 60 * MINUTE + 7 * DAY, true},
      {"just within a week after the ticket's end", machine, "", [](Document&) {},
       T0 + 60 * MINUTE + 7 * DAY - 1},
      {"a reusable ticket", app, ""},
      {"a reusable ticket while new devices wait", app, std::string(REUSABLE_WAITS),
       [](Document& d) {
         d.settings.approve_devices = true;
       }},
      {"a reusable ticket of a device already here",
       [] { return ticket_claim(MEMBER_PHONE, Place::App, CLIENT_TICKET); },
       std::string(ALREADY_HERE)},
      {"a machine here claiming as an app",
       [] {
         Claim claim = ticket_claim(NEW_DEVICE, Place::App, CLIENT_TICKET);
         // The device is swapped after signing, so the signature no longer fits. The expected
         // answer still names the device's place, which shows that this check comes before the
         // signature's.
         claim.device = NAS_ID;
         return claim;
       },
       std::string(ALREADY_HERE_AS_OTHER)},
  });
}

TEST(JoinClaim, PassesHoldForTheirKeyAndNotLongerThanPeopleMakeThem) {
  const auto pass_until = [](std::uint64_t until) {
    return [until] {
      return pass_claim(NEW_DEVICE, make_pass(MEMBER_PHONE, until));
    };
  };
  // Being a constant of integer type, it can be read in the lambdas below that capture nothing; as
  // a plain variable it would not compile there.
  constexpr std::uint64_t now = T0 + MINUTE;
  // A pass may end 69 minutes ahead but not 71, and this bound is dropped when the claim is looked
  // at again. After its end a pass holds for just under ten minutes: nine are accepted, exactly
  // ten are refused.
  check_claim_cases({
      {"69 minutes ahead", pass_until(now + 69 * MINUTE), ""},
      {"71 minutes ahead", pass_until(now + 71 * MINUTE), std::string(PASS_TOO_LONG)},
      {"71 minutes ahead, looked at again", pass_until(now + 71 * MINUTE), "", [](Document&) {},
       now, true},
      {"ended ten minutes ago", pass_until(now - 10 * MINUTE), std::string(TICKET_ENDED)},
      {"ended nine minutes ago", pass_until(now - 9 * MINUTE), ""},
      {"spent", pass_until(now + MINUTE), std::string(TICKET_SPENT),
       [](Document& d) {
         // The entry matches by the pass's key, and the pass counts as spent although its own time
         // has not run out.
         d.spent_passes = {{PERSON_PASS.id().bytes(), 0}};
       }},
      {"a pass signed by another device",
       [] {
         proto::Pass pass = make_pass(MEMBER_PHONE, now + MINUTE);
         // The tablet signed a pass that names the tablet, while this one names the phone, so the
         // signature fits neither the signer nor the message.
         pass.sig = make_pass(MEMBER_TABLET, now + MINUTE).sig;
         return pass_claim(NEW_DEVICE, pass);
       },
       std::string(LACKS_TICKET_SECRET)},
      {"a claim not signed with the pass's key",
       [] {
         Claim claim = pass_claim(NEW_DEVICE, make_pass(MEMBER_PHONE, now + MINUTE));
         std::get<ClaimProof::Pass>(claim.proof.value).sig.back() ^= 1;
         return claim;
       },
       std::string(LACKS_TICKET_SECRET)},
  });
}

TEST(JoinClaim, VouchesComeFromPeoplesOwnDevicesInTime) {
  constexpr std::uint64_t now = T0 + MINUTE;
  const auto vouch_at = [](std::uint64_t time) {
    return [time] {
      return vouch_claim(NEW_DEVICE, MEMBER_PHONE, time);
    };
  };
  // Clocks may differ by some minutes, so a yes 9 minutes ahead holds and one 11 minutes ahead
  // does not; exactly 30 days is too old unless looked at again. In the last case the laptop and
  // the tablet were both renewed at T0, so the yes would not move the tablet's time.
  check_claim_cases({
      {"now", vouch_at(now), ""},
      {"9 minutes ahead", vouch_at(now + 9 * MINUTE), ""},
      {"11 minutes ahead", vouch_at(now + 11 * MINUTE), std::string(VOUCH_TOO_OLD)},
      {"30 days old", vouch_at(now - 30 * DAY), std::string(VOUCH_TOO_OLD)},
      {"30 days old, looked at again", vouch_at(now - 30 * DAY), "", [](Document&) {}, now, true},
      {"a wrong signature",
       [] {
         Claim claim = vouch_claim(NEW_DEVICE, MEMBER_PHONE, now);
         // One millisecond leaves the time well within its bounds, so that only the signature can
         // be the reason for the refusal.
         std::get<ClaimProof::Vouch>(claim.proof.value).time_ms += 1;
         return claim;
       },
       std::string(VOUCH_WRONG_SIGNATURE)},
      // The checks of the device that said yes, in their order.
      {"a yes to itself, whatever else holds",
       [] { return vouch_claim(MEMBER_PHONE, MEMBER_PHONE, now); },
       std::string(SAYS_YES_TO_ITSELF)},
      {"a yes by a machine",
       [] {
         Claim claim = vouch_claim(NEW_DEVICE, MEMBER_PHONE, now);
         std::get<ClaimProof::Vouch>(claim.proof.value).by = NAS_ID;
         return claim;
       },
       std::string(VOUCHER_BELONGS_TO_NOBODY)},
      {"a yes by a stranger", [] { return vouch_claim(NEW_DEVICE, OTHER_DEVICE, now); },
       std::string(VOUCHER_BELONGS_TO_NOBODY)},
      {"a yes by a device whose access ended", vouch_at(now), std::string(VOUCHER_ACCESS_ENDED),
       [](Document& d) {
         // The phone was renewed 5 ms before T0 and now is 60,000 ms after it. Its age of 60,005
         // ms is just over the 60 seconds allowed.
         d.settings.max_device_age_secs = 60;
       }},
      {"a yes to a new device while new devices wait", vouch_at(now), std::string(NEW_DEVICES_WAIT),
       [](Document& d) {
         d.settings.approve_devices = true;
       }},
      {"a yes naming version 2", [] { return vouch_claim(NEW_DEVICE, MEMBER_PHONE, now, 2); },
       std::string(VOUCH_FROM_FUTURE)},
      {"a yes from before the device was removed",
       [] { return vouch_claim(NEW_DEVICE, MEMBER_PHONE, now, 0); }, std::string(REMOVED_SINCE),
       [](Document& d) {
         // The yes names version 0 and the removal version 1, so the yes was given before the
         // removal and cannot undo it.
         d.removed = {{NEW_DEVICE.id(), 1, T0}};
       }},
      {"a yes to a machine",
       [] { return vouch_claim(NEW_DEVICE, MEMBER_PHONE, now, 1, Place::Machine); },
       std::string(PEOPLE_ADD_NO_MACHINES)},
      {"a yes to another person's device",
       [] { return vouch_claim(MEMBER_PHONE, MEMBER_TABLET, now); },
       std::string(ONLY_ADMIN_RENEWS)},
      {"a yes to an admin's device by its person's other device",
       [] { return vouch_claim(ADMIN, MEMBER_TABLET, now); }, std::string(ONLY_ADMIN_RENEWS)},
      {"a yes that renews nothing", [] { return vouch_claim(MEMBER_TABLET, ADMIN, now); },
       std::string(NOTHING_CHANGES)},
  });
}

TEST(JoinClaim, NewDevicesGetTheirWishedNameAndHostOnlyWhenFree) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> host;
    std::string want_name;
    std::optional<std::uint16_t> want_host;
  };
  // An unfit wish does not refuse the claim; it is left empty, and name and host are judged apart,
  // so "New" loses its name but keeps host 4093. Hosts 0 and 4094 are out of range, and "phone"
  // and host 3 are taken by the phone.
  const std::vector<Case> cases = {
      {"new-one", 9, "new-one", 9},
      {"New", 4093, "", 4093},
      {" new", 4094, "", std::nullopt},
      {"device:new", 0, "", std::nullopt},
      // A rule gives the name to a device already.
      {"printer", 5, "", 5},
      {"phone", 3, "", std::nullopt},
      {std::string(65, 'n'), std::nullopt, "", std::nullopt},
  };
  Document document = joining_network();
  // No device is called printer. The mention in a rule is enough to keep the name from a newcomer,
  // who would otherwise gain what the rule grants by choosing it.
  document.access = {{3, {{proto::Selector::Device{"printer"}}, {proto::Selector::Any{}}, {1}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = check_join_claim(
        document, 1, {}, ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET, c.name, c.host),
        T0 + MINUTE, false);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->name, c.want_name);
    EXPECT_EQ(entry->host, c.want_host);
    EXPECT_EQ(entry->place, Place::Machine);
    EXPECT_EQ(entry->role, MemberRole::Member);
    // The later of the invitation's making and the earliest of claim, present and its end.
    EXPECT_EQ(entry->renewed_ms, T0);
  }
}

TEST(JoinClaim, APersonsDeviceIsRenewedByAYesFromTheSamePerson) {
  Document document = joining_network();
  document.devices.push_back(
      {OTHER_DEVICE.id(), "phone-2", Place::App, MemberRole::Member, 2, {}, 5, T0 + 50});
  // The phone was renewed at T0 - 5; a yes from the person's newer device renews it.
  auto entry =
      check_join_claim(document, 1, {}, vouch_claim(MEMBER_PHONE, OTHER_DEVICE, T0), T0, false);
  ASSERT_TRUE(entry) << entry.error().message();
  // The time comes from the device that said yes, T0 + 50, not from the claim's own T0. The claim
  // asks for the name "new" and no host, yet the phone keeps what the document gives it.
  EXPECT_EQ(entry->renewed_ms, T0 + 50);
  EXPECT_EQ(entry->name, "phone");
  EXPECT_EQ(entry->host, 3);
  EXPECT_EQ(entry->owner, 2u);
}

std::vector<EndpointId> devices_of(const std::vector<TakenClaim>& taken) {
  std::vector<EndpointId> ids;
  for (const TakenClaim& t : taken) {
    ids.push_back(t.claim.device);
  }
  return ids;
}

TEST(ClaimSelection, TakesTheFirstClaimOfADeviceAndASingleUseKeyOnce) {
  const Document document = joining_network();
  const std::uint64_t now = T0 + MINUTE;
  // Eleven minutes ahead is beyond what a yes may be, so this claim is properly signed but refused
  // for its time.
  Claim refused = vouch_claim(NEW_DEVICE, MEMBER_PHONE, now + 11 * MINUTE);
  Claim good = vouch_claim(NEW_DEVICE, MEMBER_PHONE, now);
  // A device's first claim wins when it holds; a refused first claim leaves the second.
  EXPECT_EQ(devices_of(select_claims_for_draft(document, 1, std::vector{good, good}, now)).size(),
            1u);
  auto second = select_claims(document, 1, std::vector{refused, good}, 0, now);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].claim, good);

  // One single-use ticket for two machines: the first takes it.
  const Claim machine_one = ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET, "a", 7);
  const Claim machine_two = ticket_claim(OTHER_DEVICE, Place::Machine, MACHINE_TICKET, "b", 8);
  EXPECT_EQ(devices_of(select_claims(document, 1, std::vector{machine_one, machine_two}, 0, now)),
            std::vector{NEW_DEVICE.id()});
  // A reusable ticket takes both; the second loses the name and host that the first has.
  const Claim app_one = ticket_claim(NEW_DEVICE, Place::App, CLIENT_TICKET, "same", 7);
  const Claim app_two = ticket_claim(OTHER_DEVICE, Place::App, CLIENT_TICKET, "same", 7);
  auto both = select_claims(document, 1, std::vector{app_one, app_two}, 0, now);
  // Fatal, since the checks below index both. The second claim is judged against the document
  // together with the first one taken, or both would get host 7.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].entry.name, "same");
  EXPECT_EQ(both[0].entry.host, 7);
  EXPECT_EQ(both[1].entry.name, "");
  EXPECT_EQ(both[1].entry.host, std::nullopt);
  // The owner of the reusable invitation owns both.
  EXPECT_EQ(both[1].entry.owner, 2u);
}

TEST(ClaimSelection, TakesAtMostFiveThousandClaims) {
  const Document document = joining_network();
  std::vector<Claim> claims;
  for (std::uint32_t i = 0; i < MAX_SELECTED_CLAIMS + 1; ++i) {
    EndpointId::Array bytes = testing::id_of(0x99).bytes();
    for (int b = 0; b < 4; ++b) {
      // The counter goes into the first four bytes, lowest byte first, so that every device is
      // distinct: 258 gives 02 01 00 00. Repeated ids would be dropped as second claims and the
      // limit would not be reached.
      bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    }
    const EndpointId device(bytes);
    Claim claim{device, Place::App,   {ClaimProof::Ticket{CLIENT_TICKET.id().bytes(), {}}},
                "",     std::nullopt, T0};
    // Signed with the reusable ticket, because a single-use one would be taken once and end the
    // selection at one claim.
    std::get<ClaimProof::Ticket>(claim.proof.value).sig =
        sign(CLIENT_TICKET, claim_message(document.id, claim.device, claim.place, claim.proof));
    claims.push_back(std::move(claim));
  }
  EXPECT_EQ(select_claims(document, 1, claims, 0, T0).size(), MAX_SELECTED_CLAIMS);
}

TEST(Members, ListTheDocumentsDevicesThenTheNewOnes) {
  Known known = known_of(joining_network());
  const std::uint64_t now = T0 + MINUTE;
  // Another person's yes for the phone does not hold, so the phone stays as the document has it.
  const Claim renew_phone = vouch_claim(MEMBER_PHONE, MEMBER_TABLET, now);
  const Claim new_one = vouch_claim(NEW_DEVICE, MEMBER_PHONE, now);
  const Claim new_two = ticket_claim(OTHER_DEVICE, Place::Machine, MACHINE_TICKET, "two", 12);
  // Set directly, past `take_in_received_claims`, so that a claim which does not hold can be among
  // those held and the listing has to sort it out itself.
  known.claims = {renew_phone, new_one, new_two};
  const std::vector<Member> members = sort_claims_into_members(known, now);
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].name, "laptop");
  EXPECT_EQ(members[2].name, "phone");
  EXPECT_EQ(members[4].id, NEW_DEVICE.id());
  EXPECT_EQ(members[5].id, OTHER_DEVICE.id());
  EXPECT_EQ(members[5].name, "two");

  const std::vector<proto::Device> devices = list_device_entries(known, now);
  ASSERT_EQ(devices.size(), 6u);
  EXPECT_EQ(devices[5].kind, proto::DeviceKind::Agent);
  // The new device has the owner of the phone that said yes, person 2.
  EXPECT_EQ(devices[4].user, "#2");
}

TEST(Members, AMemberIsListedOrJoinedByAClaimThatHolds) {
  Known known = known_of(joining_network());
  const std::uint64_t now = T0 + MINUTE;
  // The yes of a device that belongs to nobody here does not hold.
  const Claim by_nobody = vouch_claim(OTHER_DEVICE, keys_of(22), now);
  known.claims = {vouch_claim(NEW_DEVICE, MEMBER_PHONE, now), by_nobody};
  EXPECT_TRUE(is_rules_member(known, NAS_ID, now));
  EXPECT_TRUE(is_rules_member(known, NEW_DEVICE.id(), now));
  EXPECT_FALSE(is_rules_member(known, OTHER_DEVICE.id(), now));
  // Naming a voucher in a held claim does not make the voucher a member either.
  EXPECT_FALSE(is_rules_member(known, keys_of(22).id(), now));
}

TEST(Members, AClaimOfADocumentDeviceTakesItsPlaceAndTheLastClaimMovesUp) {
  Document document = joining_network();
  document.devices.push_back(
      {OTHER_DEVICE.id(), "phone-2", Place::App, MemberRole::Member, 2, {}, 5, T0 + 50});
  Known known = known_of(document);
  const std::uint64_t now = T0 + MINUTE;
  const Claim renew_phone = vouch_claim(MEMBER_PHONE, OTHER_DEVICE, now);
  const Claim first_new = ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET, "one", 20);
  const Claim second_new = vouch_claim(keys_of(22), MEMBER_PHONE, now);
  // Taking the phone's claim out by moving the last one into its place turns [phone, NEW_DEVICE,
  // key 22] into [key 22, NEW_DEVICE]. New members thus need not be listed in the order in which
  // their claims are held.
  known.claims = {renew_phone, first_new, second_new};
  const std::vector<Member> members = sort_claims_into_members(known, now);
  ASSERT_EQ(members.size(), 7u);
  EXPECT_EQ(members[2].id, MEMBER_PHONE.id());
  EXPECT_EQ(members[2].renewed_ms, T0 + 50);
  // The phone's claim was taken out by moving the last claim into its place.
  EXPECT_EQ(members[5].id, keys_of(22).id());
  EXPECT_EQ(members[6].id, NEW_DEVICE.id());
}

TEST(Members, ReceivedClaimsAreTakenInStrictlyAndFirstClaimsStay) {
  Known known = known_of(joining_network());
  const std::uint64_t now = T0 + MINUTE;
  const Claim first = ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET, "first", 20);
  take_in_received_claims(known, std::vector{first}, now);
  ASSERT_EQ(known.claims, std::vector{first});
  // The same device again, with another claim: it keeps its first one.
  const Claim again = ticket_claim(NEW_DEVICE, Place::Machine, MACHINE_TICKET, "again", 21);
  take_in_received_claims(known, std::vector{again}, now);
  EXPECT_EQ(known.claims, std::vector{first});
  // A new claim that fails the strict checks is left out; the held claim stays, looked at
  // leniently even though its ticket has long ended.
  const Claim late = vouch_claim(OTHER_DEVICE, MEMBER_PHONE, now - 31 * DAY);
  take_in_received_claims(known, std::vector{late}, now + 30 * DAY);
  EXPECT_EQ(known.claims, std::vector{first});
  const Claim fresh = vouch_claim(OTHER_DEVICE, MEMBER_PHONE, now + 30 * DAY);
  // `first` is offered again behind the new claim. It is not added twice, and as a held claim it
  // keeps its place in front.
  take_in_received_claims(known, std::vector{fresh, first}, now + 30 * DAY);
  EXPECT_EQ(known.claims, (std::vector{first, fresh}));
}

TEST(Members, AnAdminsDeviceCountsWhileItsMembershipLasts) {
  Document document = joining_network();
  document.settings.max_device_age_secs = 3600;
  const Known known = known_of(document);
  EXPECT_TRUE(peer_is_current_admin_device(known, ADMIN.id(), T0 + 59 * MINUTE));
  // The laptop was renewed at T0 and may be 3600 seconds old. At exactly 60 minutes it no longer
  // counts, so the bound itself is outside.
  EXPECT_FALSE(peer_is_current_admin_device(known, ADMIN.id(), T0 + 60 * MINUTE));
  // The tablet belongs to person 1, an admin, but its own role is Member. The role of the device
  // decides, not that of its owner.
  EXPECT_FALSE(peer_is_current_admin_device(known, MEMBER_TABLET.id(), T0));
}

} // namespace
} // namespace quorvel::mesh
