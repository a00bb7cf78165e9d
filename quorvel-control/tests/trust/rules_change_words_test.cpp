/*
 * Checks the sentences that describe what changed between two versions of a network's signed
 * rules, and the words for a single join key. Each case starts from two equal offices, changes one
 * or both, and has describe_rules_change compare them at a fixed time. Whole vectors are compared,
 * so the order of the sentences is held as firmly as their wording. Some expected parts are
 * literals; others come from helpers such as describe_duration, and for those the tests hold the
 * place and the input, not the exact words.
 */
#include "quorvel/control/trust/rules_change_words.h"

#include "activity/activity_cuts.h"

#include "../signed_rules_fixture.h"

#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/networks/settings_requests.h"
#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::member;
using testing::T0;

// The form arrives as a run-time value, so fmt cannot check it while compiling; placeholders that
// do not fit the arguments throw when the test runs.
template <typename... Args> std::string text(std::string_view form, Args&&... args) {
  return fmt::format(fmt::runtime(form), std::forward<Args>(args)...);
}

using testing::device_id;

// The address has to be one that parses, because the result is dereferenced directly.
proto::Subnet subnet(std::string_view address, std::uint8_t length) {
  return proto::Subnet{*base::IpAddress::parse(address), length};
}

proto::Selector device_side(std::string name) {
  return proto::Selector{proto::Selector::Device{std::move(name)}};
}

proto::Selector any_side() {
  return proto::Selector{proto::Selector::Any{}};
}

// Two machines, "machine-1" and "machine-2", an admin's laptop of Ada (person 1), and people
// 3 (Cy, a member) and 5 (a member without a directory entry); version 1, no recovery code.
mesh::Known office() {
  mesh::Known known;
  known.document = mesh::testing::network_of({}, 2, false);
  known.document.devices[0].name = "machine-1";
  known.document.devices[1].name = "machine-2";
  mesh::Member laptop = member(device_id(9), "laptop", proto::Place::App);
  laptop.role = proto::MemberRole::Admin;
  laptop.owner = 1;
  known.document.devices.push_back(laptop);
  known.document.people = {{1, proto::MemberRole::Admin},
                           {3, proto::MemberRole::Member},
                           {5, proto::MemberRole::Member}};
  // Person 5 is left out of the directory on purpose of the cases that expect "person 5" instead
  // of an address.
  known.directory = mesh::Directory{};
  known.directory->people = {{1, "ada@example.com", "Ada", 5}, {3, "cy@example.com", "Cy", 6}};
  proto::SignedHeader header;
  header.header.number = 1;
  header.header.signers = {laptop.id};
  header.header.time_ms = T0;
  // One header is the whole chain here, so headers[0] is also the newest, and the cases set
  // recovery codes there.
  known.headers = {header};
  return known;
}

// Finds a device by its present name, so a case that renames one must make its other changes
// first. The reference points into the devices vector and does not outlive a push_back or erase on
// it.
mesh::Member& device(mesh::Known& known, std::string_view name) {
  for (mesh::Member& m : known.document.devices) {
    if (m.name == name) {
      return m;
    }
  }
  // ADD_FAILURE only records the failure; with no device to return a reference to, the process has
  // to end here.
  ADD_FAILURE() << "no device " << name;
  std::abort();
}

// The seed ties a key to its gate_of text and to the claims that used it. What is not set here
// keeps its default, which the expected texts show as single-use, without expiry and without a
// person.
mesh::Invite invite(std::uint8_t seed, proto::DeviceKind kind, proto::MemberRole role) {
  mesh::Invite made;
  made.key.fill(seed);
  made.gate.fill(seed);
  // Makes the gate differ from the key: for seed 1 the gate begins ab0101 and the key 010101, so a
  // text that showed the key itself would fail.
  made.gate[0] = 0xab;
  made.kind = kind;
  made.role = role;
  made.made_ms = T0;
  return made;
}

// The first 12 hex digits of the gate of `invite(seed, ...)`.
std::string gate_of(std::uint8_t seed) {
  // Six bytes, the fixed 0xab and five times the seed: seed 2 gives ab0202020202.
  return text("ab{:02x}{:02x}{:02x}{:02x}{:02x}", seed, seed, seed, seed, seed);
}

// The claim counts as a use of invite(key_seed, ...), whose key is filled with the same byte. A
// seed that no invite has gives a claim that only ties the device to some ticket.
proto::Claim ticket_claim(const proto::EndpointId& device, std::uint8_t key_seed) {
  proto::Claim claim;
  claim.device = device;
  proto::Bytes32 key{};
  key.fill(key_seed);
  claim.proof.value = proto::ClaimProof::Ticket{key, {}};
  return claim;
}

// Passed as the present time to each comparison. The keys are made at T0, so a key's end can be
// placed exactly at, before or after this moment.
constexpr std::uint64_t AN_HOUR_LATER = T0 + 3'600'000;
using detail::DAY_MS;

struct Case {
  const char* name;
  // Changes the version before and the new version from the same office.
  std::function<void(mesh::Known& before, mesh::Known& after)> change;
  // Called once the change is made, because some texts are built from the changed version, such as
  // the fingerprint of its newest header.
  std::function<std::vector<std::string>(const mesh::Known& after)> want;
};

TEST(DescribeRulesChange, WordsEachChangeInItsPlace) {
  const Case cases[] = {
      {"only a new header", [](mesh::Known&, mesh::Known&) {},
       [](const mesh::Known&) {
         // The loop below gives the new version number 2, and a higher number alone is worth no
         // sentence.
         return std::vector<std::string>{};
       }},
      {"a member becomes an admin, named by the new directory",
       [](mesh::Known& before, mesh::Known& after) {
         after.document.people[1].role = proto::MemberRole::Admin;
         // Both directories know person 3 but under different addresses, so the expected text
         // shows which one is used: the new one.
         after.directory->people[1].email = "cy@new.example.com";
         before.directory->people[1].email = "cy@old.example.com";
       },
       [](const mesh::Known&) {
         return std::vector{std::string("made cy@new.example.com admin")};
       }},
      {"a person without a directory entry is named by number",
       [](mesh::Known&, mesh::Known& after) {
         after.document.people[1].role = proto::MemberRole::Admin;
         after.directory->people.pop_back();
         after.document.people.push_back({7, proto::MemberRole::Member});
         // The list goes from 1, 3, 5 to 1, 3, 5, 7 with the line before, and index 2 then takes
         // out person 5, leaving 1, 3, 7.
         after.document.people.erase(after.document.people.begin() + 2);
       },
       [](const mesh::Known&) {
         // The old directory still knows Cy, yet person 3 is named by number: for someone who
         // stays, the new directory alone counts. Changed roles come first, then added people,
         // then removed ones.
         return std::vector{std::string("made person 3 admin"),
                            std::string("added person 7 as member"),
                            std::string("removed person 5")};
       }},
      {"removed people are named by the old directory",
       [](mesh::Known&, mesh::Known& after) {
         // Cy leaves the people and the new directory together, so only the version before can
         // still give the address.
         after.document.people.erase(after.document.people.begin() + 1);
         after.directory->people.pop_back();
       },
       [](const mesh::Known&) {
         return std::vector{std::string("removed cy@example.com")};
       }},
      {"first recovery code",
       [](mesh::Known&, mesh::Known& after) { after.headers[0].header.recovery = device_id(40); },
       [](const mesh::Known&) {
         return std::vector{std::string(RECOVERY_CODE_MADE)};
       }},
      {"recovery code ended",
       [](mesh::Known& before, mesh::Known&) { before.headers[0].header.recovery = device_id(40); },
       [](const mesh::Known&) {
         return std::vector{std::string(RECOVERY_CODE_ENDED)};
       }},
      {"recovery code replaced",
       [](mesh::Known& before, mesh::Known& after) {
         // The two headers' codes are compared: none to 40 is a first code, 40 to none an ended
         // one, and 40 to 41 a replaced one.
         before.headers[0].header.recovery = device_id(40);
         after.headers[0].header.recovery = device_id(41);
       },
       [](const mesh::Known&) {
         return std::vector{std::string(RECOVERY_CODE_REPLACED)};
       }},
      {"taken back with the recovery code: no key or device role texts",
       [](mesh::Known& before, mesh::Known& after) {
         before.headers[0].header.recovery = device_id(40);
         // An older recovery is already on record, so the new one is recognised by being
         // different, not by being the first.
         before.document.recovered = mesh::Recovery{"old-phone", T0 - 1};
         after.headers[0].header.recovery = device_id(41);
         after.document.recovered = mesh::Recovery{"machine-1", T0};
         device(after, "machine-1").role = proto::MemberRole::Admin;
         device(after, "laptop").role = proto::MemberRole::Member;
         // Comes after the role change because device() would no longer find "laptop". A rename is
         // no part of a recovery and keeps its own sentence.
         device(after, "laptop").name = "old-laptop";
       },
       [](const mesh::Known& after) {
         // One sentence stands for the new code and both role changes; worded separately, they
         // would say the same thing again.
         return std::vector{text("used the recovery code: machine-1 is the only admin's device "
                                 "now, and the code was replaced (fingerprint {})",
                                 mesh::hash_signers(after.newest().header)),
                            std::string("renamed device laptop to old-laptop")};
       }},
      {"the same recorded recovery again is no recovery",
       [](mesh::Known& before, mesh::Known& after) {
         // The record stays in the document of later versions. As it is equal on both sides,
         // nothing was recovered now, and the laptop's role change gets its usual sentence.
         before.document.recovered = mesh::Recovery{"machine-1", T0};
         after.document.recovered = mesh::Recovery{"machine-1", T0};
         device(after, "laptop").role = proto::MemberRole::Member;
       },
       [](const mesh::Known&) {
         return std::vector{std::string("made device laptop member")};
       }},
      {"approved devices; a claimed one is not worded",
       [](mesh::Known& before, mesh::Known& after) {
         mesh::Member pc = member(device_id(20), "pc", proto::Place::App);
         // Person 5 has no directory entry, so the approval names the owner by number, while the
         // tablet's owner is named by address.
         pc.owner = 5;
         after.document.devices.push_back(pc);
         after.document.devices.push_back(member(device_id(21), "joined"));
         // The claim of device 21 is already in the version before, so the new version only takes
         // in a device that joined by ticket; nobody approved it by hand.
         before.claims.push_back(ticket_claim(device_id(21), 60));
         mesh::Member tablet = member(device_id(22), "tablet", proto::Place::App);
         tablet.owner = 1;
         after.document.devices.push_back(tablet);
       },
       [](const mesh::Known&) {
         return std::vector{std::string("approved device pc of person 5"),
                            std::string("approved device tablet of ada@example.com")};
       }},
      {"renamed, renewed, re-tagged and removed devices",
       [](mesh::Known& before, mesh::Known& after) {
         device(before, "machine-1").tags = {"web", "db"};
         device(after, "machine-1").tags = {"web", "ops"};
         // Set before the rename on the next line, after which device() finds this machine only as
         // "db-1".
         device(after, "machine-1").renewed_ms = T0;
         device(after, "machine-1").name = "db-1";
         device(after, "laptop").renewed_ms = T0;
         // A device whose claim brought it in renews with the claim.
         device(after, "machine-2").renewed_ms = T0;
         before.claims.push_back(ticket_claim(device(before, "machine-2").id, 61));
         after.document.devices.erase(after.document.devices.begin() + 1);
       },
       [](const mesh::Known&) {
         // The sentences follow the order of the devices, with those of one device together, and
         // removals come last. The rename leads, so that the later sentences can use the new name.
         // The tag "web" is on both sides and is not mentioned.
         return std::vector{std::string("renamed device machine-1 to db-1"),
                            std::string("renewed the access of device db-1"),
                            std::string("tags of db-1: +ops -db"),
                            std::string("renewed the access of device laptop of ada@example.com"),
                            std::string("removed device machine-2")};
       }},
      {"rules of all four lists; one edited in place is removed and added",
       [](mesh::Known& before, mesh::Known& after) {
         const proto::PortRule ssh{4, {any_side(), device_side("machine-1"), {{22, 22}}}};
         before.document.ports = {ssh};
         before.document.access = {{1, {any_side(), device_side("machine-2"), {0x7f}}}};
         after.document.access = {{3, {any_side(), device_side("machine-1"), {0x7f}}}};
         // The copy keeps number 4 and only its ports differ. An edit has no wording of its own,
         // so the same number appears once among the added rules and once among the removed ones.
         proto::PortRule edited = ssh;
         edited.spec.ports = {{22, 22}, {8000, 8100}};
         after.document.ports = {edited};
         // The full range 1 to 65535 is worded as "all", while a range of one port such as 22 to
         // 22 is worded as the single number.
         after.document.subnets.rules = {{5, {any_side(), subnet("10.1.0.0", 16), {{1, 65535}}}}};
         after.document.machines = {
             {6, {device_side("machine-1"), device_side("machine-2"), {{5432, 5432}}}}};
       },
       [](const mesh::Known& after) {
         // The text of rule #3 comes from the rule's own helper, so this entry holds its number
         // and place; the rest are spelled out.
         return std::vector{
             text("added rule #3: {}", mesh::access_rule_text(after.document.access[0].spec)),
             std::string("added rule #4: * -> machine-1: ports 22,8000-8100"),
             std::string("added rule #5: * -> 10.1.0.0/16: ports all"),
             std::string("added rule #6: machine machine-1 -> machine machine-2: ports 5432"),
             std::string("removed rule #1: * -> machine-2: all"),
             std::string("removed rule #4: * -> machine-1: ports 22")};
       }},
      {"subnet approvals and the order of the machines behind one",
       [](mesh::Known& before, mesh::Known& after) {
         const proto::EndpointId a = device(before, "machine-1").id;
         const proto::EndpointId b = device(before, "machine-2").id;
         const proto::Subnet shared = subnet("10.1.0.0", 16);
         before.document.subnets.approved = {
             {1, a, shared}, {2, b, shared}, {3, a, subnet("10.9.0.1", 32)}};
         // Approvals 1 and 2 are the same as before but swapped, which is a change of order and no
         // new approval. Approval 3 is missing and number 4 is new.
         after.document.subnets.approved = {
             {2, b, shared}, {1, a, shared}, {4, device_id(77), subnet("10.2.0.0", 24)}};
       },
       [](const mesh::Known&) {
         // Device 77 is not in the document, so its name is empty and two spaces remain before
         // "(#4)". The /32 subnet is worded as a bare address.
         return std::vector{
             std::string("approved 10.2.0.0/24 behind  (#4)"),
             std::string("ended the approval of 10.9.0.1 behind machine-1 (#3)"),
             std::string("set the order of machines for 10.1.0.0/16: machine-2, machine-1")};
       }},
      {"a new machine added behind a subnet changes no order",
       [](mesh::Known& before, mesh::Known& after) {
         const proto::EndpointId a = device(before, "machine-1").id;
         const proto::EndpointId b = device(before, "machine-2").id;
         before.document.subnets.approved = {{1, a, subnet("10.1.0.0", 16)}};
         // The new approval stands in front of the old one. Only approvals found in both versions
         // can change places, and here that is number 1 alone, so no order is reported.
         after.document.subnets.approved = {{2, b, subnet("10.1.0.0", 16)},
                                            {1, a, subnet("10.1.0.0", 16)}};
       },
       [](const mesh::Known&) {
         return std::vector{std::string("approved 10.1.0.0/16 behind machine-2 (#2)")};
       }},
      {"DNS, then settings, then join keys",
       [](mesh::Known&, mesh::Known& after) {
         after.document.dns.search = {"corp.example"};
         after.document.settings.approve_devices = true;
         after.document.settings.max_device_age_secs = 7 * 86'400;
         mesh::Invite key = invite(1, proto::DeviceKind::Client, proto::MemberRole::Member);
         // The expected lifetime is the span from made_ms to until_ms, 7 days or 604800 seconds,
         // and not what is left of it at the time of the comparison.
         key.until_ms = T0 + 7 * DAY_MS;
         after.document.invites.push_back(key);
         mesh::Invite machines = invite(2, proto::DeviceKind::Agent, proto::MemberRole::Member);
         machines.reusable = true;
         after.document.invites.push_back(machines);
       },
       [](const mesh::Known& after) {
         std::vector<std::string> want =
             describe_dns_settings_change(office().document.dns, after.document.dns);
         // The DNS sentences come from the helper under the same input, so an empty list would let
         // this case pass without any DNS text in it.
         EXPECT_FALSE(want.empty());
         NetworkSettings settings;
         settings.approve_devices = true;
         settings.max_device_age_secs = 7 * 86'400;
         // The document keeps reports beside its settings, but the settings text takes them from
         // the same struct, so they are copied over.
         settings.reports = after.document.reports;
         want.push_back(text("changed settings: {}", describe_network_settings(settings)));
         want.push_back(text("created a single-use client join key {} (expires in {})", gate_of(1),
                             describe_duration(7 * 86'400)));
         want.push_back(text("created a reusable machine join key {} (no expiry)", gate_of(2)));
         return want;
       }},
      {"only keys deleted before their end and unused are revoked",
       [](mesh::Known& before, mesh::Known& after) {
         mesh::Invite ran_out = invite(1, proto::DeviceKind::Agent, proto::MemberRole::Member);
         // Ends exactly at the time of the comparison, which already counts as run out: its
         // removal is no revocation.
         ran_out.until_ms = AN_HOUR_LATER;
         mesh::Invite deleted = invite(2, proto::DeviceKind::Client, proto::MemberRole::Admin);
         // One millisecond later than the time of the comparison, so this key could still be used
         // and its removal is worded.
         deleted.until_ms = AN_HOUR_LATER + 1;
         deleted.owner = 1;
         mesh::Invite used = invite(3, proto::DeviceKind::Agent, proto::MemberRole::Member);
         mesh::Invite kept = invite(4, proto::DeviceKind::Agent, proto::MemberRole::Member);
         before.document.invites = {ran_out, deleted, used, kept};
         // The claim carries the key of seed 3, so that single-use key is gone because it was
         // used, not because someone revoked it.
         before.claims.push_back(ticket_claim(device_id(30), 3));
         after.document.invites = {kept};
         // The person's entry of the version before names them.
         before.directory->people[0].email = "ada@old.example.com";
       },
       [](const mesh::Known&) {
         return std::vector{
             text("revoked the single-use admin client join key {} for ada@old.example.com",
                  gate_of(2))};
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    mesh::Known before = office();
    mesh::Known after = office();
    // Both offices begin as version 1; the new one has to follow the version before.
    after.headers[0].header.number = 2;
    test.change(before, after);
    EXPECT_EQ(describe_rules_change(before, after, AN_HOUR_LATER), test.want(after));
  }
}

TEST(DescribeJoinKey, NamesWhatTheKeyEnrolsAndForWhom) {
  using proto::DeviceKind;
  using proto::MemberRole;
  mesh::Known version = office();
  struct KeyCase {
    const char* name;
    DeviceKind kind;
    MemberRole role;
    std::optional<std::uint32_t> owner;
    std::string_view kind_words;
    std::string person;
  };
  // A client key is worded by what it can really enrol. An admin key gives an admin's device only
  // if its person is an admin or it names no person; person 3 is a member and person 8 is not in
  // the document, so both get the plain client words. A machine key ignores the role.
  const KeyCase cases[] = {
      {"machine key, whatever its role", DeviceKind::Agent, MemberRole::Admin, std::nullopt,
       MACHINE_KEY, ""},
      {"admin client without a person", DeviceKind::Client, MemberRole::Admin, std::nullopt,
       ADMIN_CLIENT_KEY, ""},
      {"member client without a person", DeviceKind::Client, MemberRole::Member, std::nullopt,
       CLIENT_KEY, ""},
      {"admin key for an admin", DeviceKind::Client, MemberRole::Admin, 1, ADMIN_CLIENT_KEY,
       std::string(" for ada@example.com")},
      {"admin key for a member makes a member's device", DeviceKind::Client, MemberRole::Admin, 3,
       CLIENT_KEY, std::string(" for cy@example.com")},
      {"member key for an admin", DeviceKind::Client, MemberRole::Member, 1, CLIENT_KEY,
       std::string(" for ada@example.com")},
      {"a person who is gone", DeviceKind::Client, MemberRole::Admin, 8, CLIENT_KEY,
       std::string(" for person 8")},
  };
  for (const KeyCase& test : cases) {
    SCOPED_TRACE(test.name);
    mesh::Invite key = invite(5, test.kind, test.role);
    key.owner = test.owner;
    // The person part brings its own leading space and " for ", and is empty for a key without a
    // person. Seed 5 makes the gate ab0505050505.
    EXPECT_EQ(describe_join_key(key, version),
              text("single-use {} join key {}{}", test.kind_words, gate_of(5), test.person));
  }
}

TEST(DescribeJoinKey, LifetimeOfAKeyEndingBeforeItWasMadeIsZero) {
  mesh::Known before = office();
  mesh::Known after = office();
  mesh::Invite key = invite(6, proto::DeviceKind::Agent, proto::MemberRole::Member);
  // The key ends 1 ms before it was made. Subtracting in unsigned arithmetic would wrap to a huge
  // lifetime, so the expected duration is 0; the key is still reported as created although it has
  // already ended.
  key.until_ms = T0 - 1;
  after.document.invites = {key};
  EXPECT_EQ(describe_rules_change(before, after, AN_HOUR_LATER),
            std::vector{text("created a single-use machine join key {} (expires in {})", gate_of(6),
                             describe_duration(0))});
}

} // namespace
} // namespace quorvel::control
