/*
 * Checks check_document by starting from a small network that passes, making one change to it and
 * comparing the answer with the refusal that the change should bring. Most tests hand a table of
 * such changes to check_cases, which builds the network anew for each row, so rows never affect
 * one another. Many rows break two rules at once, and so pin the order in which the rules are
 * applied as well as the rules themselves. The last test leaves tables aside and looks at how
 * admins' devices are picked out and sorted.
 */
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/mesh/rules/https_fronts.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/run_as_policy.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::Place;
using proto::Selector;
using testing::bytes_of;
using testing::id_of;
using testing::small_network;

// Distinct ids for long lists: the number in the first four bytes.
EndpointId numbered_id(std::uint32_t n) {
  // The bytes after the first four stay as id_of(0x77) gives them. The number goes in lowest byte
  // first, so 300 (0x012c) becomes 2c 01 00 00. All 32 bits are kept, so two different numbers
  // never give the same id.
  EndpointId::Array bytes = id_of(0x77).bytes();
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return EndpointId(bytes);
}

// Gives neither a host nor an owner. Devices without a host do not collide with one another, and
// an admin's device without an owner still counts as an admin's, so hundreds of these can be added
// without adding people. The number goes into both id and name, since either one repeated would be
// refused.
Member app_admin(std::uint32_t n) {
  return {numbered_id(n), "admin-" + std::to_string(n), Place::App, MemberRole::Admin};
}

// Permissions that are not empty, for rules that must get past the check that a rule allows
// something. A rule with {} here is refused with RULE_ALLOWS_NOTHING before its sides are looked
// at.
const proto::Permissions SHELL{0x02};

// One row of a table: a change to the valid network and the refusal it should bring. The change
// may be a lambda that captures by reference, because check_cases runs it before the calling
// test's locals go away.
struct Case {
  std::string name;
  std::function<void(Document&)> change;
  // Empty: the document passes.
  std::string want;
};

// Runs the rows one after another and goes on after a failed one, as the expectations here do not
// end the test. The trace puts the row's name into the failure output, which would otherwise point
// at the same line for every row.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be built inside the loop: a change left over from one row would give the next row a
    // second reason to be refused.
    Document document = small_network();
    c.change(document);
    auto checked = check_document(document);
    if (c.want.empty()) {
      // The error is read only when the expectation fails, because the macro evaluates what is
      // streamed into it on failure alone. A document that passed has no error to read.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      testing::expect_refusal(checked, c.want);
    }
  }
}

// The ground for the tables below: if the unchanged network were refused, a row's refusal would no
// longer show that its own change caused it.
TEST(CheckDocument, TheSmallNetworkPasses) {
  EXPECT_TRUE(check_document(small_network()));
}

TEST(CheckDocument, RefusesListsOverTheirLimits) {
  // resize fills the lists with equal blank entries, which would also be refused as collisions or
  // repeated numbers. Expecting the size refusal therefore pins that lengths are checked first.
  // People over their limit get the same text as devices, and the 20000 row shows that removed
  // devices and spent passes are counted apart, not as one sum.
  check_cases({
      {"5001 devices", [](Document& d) { d.devices.resize(5001); }, std::string(TOO_MANY_DEVICES)},
      {"5001 people", [](Document& d) { d.people.resize(5001); }, std::string(TOO_MANY_DEVICES)},
      {"20001 removed", [](Document& d) { d.removed.resize(20001); },
       std::string(TOO_MANY_DEVICES)},
      {"20001 spent passes", [](Document& d) { d.spent_passes.resize(20001); },
       std::string(TOO_MANY_DEVICES)},
      {"20000 removed and 20000 spent passes",
       [](Document& d) {
         // Removed devices need distinct ids here, since one device removed twice is refused.
         // Blank entries from resize would fail for that reason and say nothing about the limit.
         for (std::uint32_t i = 0; i < 20000; ++i) {
           d.removed.push_back({numbered_id(i), 1, 0});
         }
         // These entries are equal to one another and still pass, so the check does not refuse
         // repeats among spent passes as it does among removed devices.
         d.spent_passes.resize(20000);
       },
       ""},
      {"2001 access rules", [](Document& d) { d.access.resize(2001); },
       std::string(TOO_MANY_RULES)},
      {"2001 port rules", [](Document& d) { d.ports.resize(2001); }, std::string(TOO_MANY_RULES)},
      {"2001 rules between machines", [](Document& d) { d.machines.resize(2001); },
       std::string(TOO_MANY_RULES)},
      {"2001 invitations", [](Document& d) { d.invites.resize(2001); },
       std::string(TOO_MANY_RULES)},
      {"2001 subnet rules", [](Document& d) { d.subnets.rules.resize(2001); },
       std::string(TOO_MANY_SUBNET_RULES)},
      {"501 subnets", [](Document& d) { d.subnets.approved.resize(501); },
       std::string(TOO_MANY_SUBNET_RULES)},
      {"2001 exit rules", [](Document& d) { d.exits.rules.resize(2001); },
       std::string(TOO_MANY_EXIT_RULES)},
      {"101 exits", [](Document& d) { d.exits.approved.resize(101); },
       std::string(TOO_MANY_EXIT_RULES)},
  });
}

TEST(CheckDocument, RefusesAuthoritiesAndHttpsThatCannotBeRight) {
  // The parentheses ask for that many copies of one byte, so authority(1, 4097) holds a
  // certificate of 4097 bytes. Its content is no real certificate; the rows below turn on its
  // length and its owner.
  const auto authority = [](std::uint8_t who, std::size_t size) {
    return proto::Authority{id_of(who), base::Bytes(size, 0x30)};
  };
  check_cases({
      {"257 authorities",
       [&](Document& d) {
         d.https.known = true;
         // Distinct owners and certificates of one byte keep the owner and size rules out of play,
         // so that the count of 257 is the one thing left to refuse.
         for (std::uint32_t i = 0; i < 257; ++i) {
           d.https.authorities.push_back({numbered_id(i), {0x30}});
         }
       },
       std::string(TOO_MANY_AUTHORITIES)},
      {"an empty certificate", [&](Document& d) { d.https.authorities = {authority(1, 0)}; },
       std::string(AUTHORITY_CERT_SIZE)},
      {"a certificate of 4097 bytes",
       [&](Document& d) { d.https.authorities = {authority(1, 4097)}; },
       std::string(AUTHORITY_CERT_SIZE)},
      // The sizes are looked at before the owners.
      {"two of one device, the second too large",
       [&](Document& d) { d.https.authorities = {authority(1, 10), authority(1, 5000)}; },
       std::string(AUTHORITY_CERT_SIZE)},
      {"two of one device",
       [&](Document& d) { d.https.authorities = {authority(1, 4096), authority(1, 1)}; },
       std::string(TWO_AUTHORITIES)},
      {"a front to a name that the machine resolves",
       [](Document& d) { d.fronts = {{id_of(2), {{}, "nas.lan:80", {}}}}; },
       std::string(FRONT_NAME_FOR_ADMINISTRATOR)},
      // The authorities are looked at before the fronts, and the fronts before the rest.
      {"two authorities of one device and a front by name",
       [&](Document& d) {
         // Both certificates have a permitted size, so the shared owner is the first fault met,
         // ahead of the front by name below.
         d.https.authorities = {authority(1, 1), authority(1, 1)};
         d.fronts = {{id_of(2), {{}, "nas.lan:80", {}}}};
       },
       std::string(TWO_AUTHORITIES)},
      {"a front served twice, HTTPS on but not written",
       [](Document& d) {
         // With known left unset, this alone would bring HTTPS_NOT_WRITTEN. The front's refusal is
         // expected instead, so fronts are compared before that rule. The targets 80 and 81
         // differ: what clashes is the machine together with the front's name, here the empty one,
         // which the message calls its own name.
         d.https.on = true;
         d.fronts = {{id_of(2), {{}, "80", {}}}, {id_of(2), {{}, "81", {}}}};
       },
       "its own name is served twice on one machine"},
      {"a front served twice by a device that is not here",
       [](Document& d) {
         // Device 9 is not in the network, which has a refusal of its own, FRONT_MACHINE_NOT_HERE.
         // The repeated name is reported first, so repeats are found before the machines are
         // looked up.
         d.fronts = {{id_of(9), {"wiki", "80", {}}}, {id_of(9), {"wiki", "81", {}}}};
       },
       "wiki is served twice on one machine"},
      {"on but not written", [](Document& d) { d.https.on = true; },
       std::string(HTTPS_NOT_WRITTEN)},
      {"on and written",
       [](Document& d) {
         d.https.on = true;
         d.https.known = true;
       },
       ""},
  });
}

TEST(CheckDocument, RefusesCollidingDevicesAndNumbers) {
  check_cases({
      {"no name", [](Document& d) { d.name.clear(); }, std::string(NETWORK_NEEDS_NAME)},
      {"a name of 257 bytes", [](Document& d) { d.name = std::string(257, 'n'); },
       std::string(NETWORK_NEEDS_NAME)},
      {"a name of 256 bytes", [](Document& d) { d.name = std::string(256, 'n'); }, ""},
      {"two devices with one id", [](Document& d) { d.devices[1].id = d.devices[0].id; },
       std::string(DEVICES_COLLIDE)},
      {"two devices with one name", [](Document& d) { d.devices[1].name = "laptop"; },
       std::string(DEVICES_COLLIDE)},
      {"two devices with one host", [](Document& d) { d.devices[1].host = 1; },
       std::string(DEVICES_COLLIDE)},
      {"two devices without hosts",
       [](Document& d) { d.devices[0].host = d.devices[1].host = std::nullopt; }, ""},
      {"a rule and a port rule both 7, a person 7",
       [](Document& d) {
         // Access rules and port rules draw on one series of numbers, so 7 may appear in just one
         // of the two lists.
         d.access = {{7, {{Selector::Any{}}, {Selector::Any{}}, SHELL}}};
         d.ports = {{7, {{Selector::Any{}}, {Selector::Any{}}, {{22, 22}}}}};
         d.next = 8;
       },
       std::string(NUMBER_TWICE)},
      {"a rule 7 and a person 7",
       [](Document& d) {
         // People are numbered apart from rules: rule 7 and person 7 live side by side. This is
         // also why other rows can use rule number 1 although the network already has a person 1.
         d.access = {{7, {{Selector::Any{}}, {Selector::Any{}}, SHELL}}};
         d.people.push_back({7, MemberRole::Member});
         d.next = 8;
       },
       ""},
      {"a subnet rule and an exit approval with one number",
       [](Document& d) {
         // The shared series reaches over subnets and exits too, and over approvals as well as
         // rules. Number 1 is already below the network's next, so next needs no change.
         d.subnets.rules = {{1, {{Selector::Any{}}, {}, {{1, 2}}}}};
         d.exits.approved = {{1, id_of(2)}};
       },
       std::string(NUMBER_TWICE)},
      {"a person twice", [](Document& d) { d.people.push_back(d.people[0]); },
       std::string(NUMBER_TWICE)},
      {"one subnet approved twice behind one machine",
       [](Document& d) {
         const proto::Subnet subnet{proto::Ipv4Address{{10, 0, 0, 0}}, 8};
         // The numbers 2 and 3 differ and both lie below next, so the refusal can come only from
         // the same machine and subnet being paired twice.
         d.subnets.approved = {{2, id_of(2), subnet}, {3, id_of(2), subnet}};
         d.next = 4;
       },
       std::string(NUMBER_TWICE)},
      {"one machine approved twice as an exit",
       [](Document& d) {
         // As with subnets, different numbers do not help: a machine may be approved as an exit
         // once.
         d.exits.approved = {{2, id_of(2)}, {3, id_of(2)}};
         d.next = 4;
       },
       std::string(NUMBER_TWICE)},
      {"two invitations with one key",
       [](Document& d) {
         // An invitation's key and its gate must each be unique. This row repeats the first value
         // with different second ones, and the next row does the reverse, so neither rule can hide
         // behind the other.
         d.invites = {Invite{bytes_of(1), bytes_of(2)}, Invite{bytes_of(1), bytes_of(3)}};
       },
       std::string(NUMBER_TWICE)},
      {"two invitations with one gate",
       [](Document& d) {
         d.invites = {Invite{bytes_of(1), bytes_of(2)}, Invite{bytes_of(3), bytes_of(2)}};
       },
       std::string(NUMBER_TWICE)},
      {"a device removed twice",
       [](Document& d) { d.removed = {{id_of(9), 1, 0}, {id_of(9), 2, 0}}; },
       std::string(NUMBER_TWICE)},
      {"a person numbered next", [](Document& d) { d.next = 1; }, std::string(NUMBER_TOO_EARLY)},
      {"a rule numbered next",
       [](Document& d) { d.access = {{2, {{Selector::Any{}}, {Selector::Any{}}, SHELL}}}; },
       std::string(NUMBER_TOO_EARLY)},
      {"next 0 with no numbers in use",
       [](Document& d) {
         // Emptying the people frees number 1, but the laptop would then belong to someone who is
         // not here, so its owner goes as well. It remains an admin's device without an owner,
         // which keeps the rule that an admin must stay satisfied. With no number in use, even
         // next 0 is accepted.
         d.people.clear();
         d.devices[0].owner.reset();
         d.next = 0;
       },
       ""},
  });
}

TEST(CheckDocument, RefusesMembersThatCannotBe) {
  // Turns a change to one member into a change to a document. The inner lambda must capture by
  // value, since the parameter is gone by the time check_cases runs it. It relies on the fixture
  // listing the laptop first and the machine second.
  const auto on_laptop = [](std::function<void(Member&)> change) {
    return [change](Document& d) {
      change(d.devices[0]);
    };
  };
  const auto on_machine = [](std::function<void(Member&)> change) {
    return [change](Document& d) {
      change(d.devices[1]);
    };
  };
  // Hosts run from 1 to 4093, with the values just outside, 0 and 4094, refused. The two machine
  // rows show that a role of admin and an owner are each enough for a refusal, even when the owner
  // is a person who exists.
  check_cases({
      {"an upper-case name", on_laptop([](Member& m) { m.name = "Laptop"; }),
       "Laptop is not a name for a device"},
      {"an empty name", on_laptop([](Member& m) { m.name.clear(); }),
       " is not a name for a device"},
      {"an owner who is not here", on_laptop([](Member& m) { m.owner = 5; }),
       "laptop belongs to nobody who is here"},
      {"an admin machine", on_machine([](Member& m) { m.role = MemberRole::Admin; }),
       "nas is a machine, and machines belong to nobody"},
      {"a machine with an owner", on_machine([](Member& m) { m.owner = testing::ADMIN_PERSON; }),
       "nas is a machine, and machines belong to nobody"},
      {"host 4093", on_machine([](Member& m) { m.host = 4093; }), ""},
      {"host 4094", on_machine([](Member& m) { m.host = 4094; }), "nas has no possible address"},
      {"host 0", on_machine([](Member& m) { m.host = 0; }), "nas has no possible address"},
      {"32 tags", on_machine([](Member& m) {
         // Adds t0 to t30, which are 31 tags, to those the fixture already gives the machine. The
         // row's count of 32 takes one tag there, so a change to the fixture's tags would shift
         // this limit test.
         for (int i = 0; i < 31; ++i) {
           m.tags.push_back("t" + std::to_string(i));
         }
       }),
       ""},
      {"33 tags", on_machine([](Member& m) { m.tags.resize(33, "t"); }),
       std::string(TOO_MANY_TAGS)},
      {"a tag with a capital", on_machine([](Member& m) { m.tags = {"Store"}; }),
       "invalid tag Store: use 1-32 lower-case letters, digits or dashes"},
  });
}

TEST(CheckDocument, RefusesRulesThatCannotApply) {
  const Selector any{Selector::Any{}};
  const Selector nas{Selector::Device{"nas"}};
  const Selector laptop{Selector::Device{"laptop"}};
  const Selector ghost{Selector::Device{"ghost"}};
  const Selector member{Selector::Role{MemberRole::Member}};
  const proto::PortRanges ssh = {{22, 22}};
  proto::PortRanges many;
  // Gives the single ports 2, 4, 6 and so on up to 130. Steps of two leave a gap between
  // neighbours, so the 65 ranges neither overlap nor touch and cannot be joined into fewer. The
  // casts are needed because 2 * p is an int, which braces refuse to narrow.
  for (std::uint16_t p = 1; p <= 65; ++p) {
    many.push_back({static_cast<std::uint16_t>(2 * p), static_cast<std::uint16_t>(2 * p)});
  }
  // Replaces the network's access rules with a single one, so an earlier rule cannot be the one
  // refused. Number 1 lies below next, which leaves the rule's content as the only thing in
  // question. The two helpers below do the same for the other lists.
  const auto access = [](proto::RuleSpec spec) {
    return [spec](Document& d) {
      d.access = {{1, spec}};
    };
  };
  const auto port = [](proto::PortRuleSpec spec) {
    return [spec](Document& d) {
      d.ports = {{1, spec}};
    };
  };
  const auto between = [](MachineRuleSpec spec) {
    return [spec](Document& d) {
      d.machines = {{1, spec}};
    };
  };
  // Sides are checked from first to second: a rule between ghost and the laptop is wrong on both
  // sides, and ghost is what gets reported. People are matched by the exact text of their number,
  // so #1 is found while #01 is not. Being in the network is not enough for subnet and exit
  // approvals: the laptop is here, yet refused, because it is no machine.
  check_cases({
      // The rule's own check comes before its sides.
      {"allows nothing, to nobody", access({ghost, ghost, {}}), std::string(RULE_ALLOWS_NOTHING)},
      {"a role as the machines' side", access({any, member, SHELL}),
       std::string(ROLES_ARE_FOR_CLIENTS)},
      {"from a device that is not here", access({ghost, any, SHELL}), "no device is called ghost"},
      {"a bad tag", access({{Selector::Tag{"-x"}}, any, SHELL}),
       "invalid tag -x: use 1-32 lower-case letters, digits or dashes"},
      {"person 1", access({{Selector::User{"#1"}}, nas, SHELL}), ""},
      {"person 3, who is not here", access({{Selector::User{"#3"}}, nas, SHELL}),
       std::string(RULE_FOR_NOBODY)},
      {"a person by address", access({{Selector::User{"ann@example.org"}}, nas, SHELL}),
       std::string(RULE_FOR_NOBODY)},
      {"a person with a leading zero", access({{Selector::User{"#01"}}, nas, SHELL}),
       std::string(RULE_FOR_NOBODY)},
      {"ports: none", port({any, nas, {}}), std::string(PORT_RULE_NEEDS_PORT)},
      {"ports: 65 ranges", port({any, nas, many}), std::string(TOO_MANY_PORT_RANGES)},
      {"ports: to a role", port({any, member, ssh}), std::string(PORT_RULE_TARGETS)},
      {"ports: to a person", port({any, {Selector::User{"#1"}}, ssh}),
       std::string(PORT_RULE_TARGETS)},
      {"ports: to a tag", port({member, {Selector::Tag{"store"}}, ssh}), ""},
      {"between machines: no ports", between({nas, nas, {}}), std::string(MACHINE_RULE_NEEDS_PORT)},
      {"between machines: from any", between({any, nas, ssh}),
       "a rule between machines names its machines by name or tag:NAME, not *: *, roles and "
       "people never match machines"},
      {"between machines: to a role", between({nas, member, ssh}),
       "a rule between machines names its machines by name or tag:NAME, not role:member: *, "
       "roles and people never match machines"},
      {"between machines: to a laptop", between({nas, laptop, ssh}),
       "laptop is not a machine, and rules between machines name machines"},
      {"between machines: from nobody", between({ghost, laptop, ssh}), "no device is called ghost"},
      {"between machines", between({{Selector::Tag{"any-tag"}}, nas, ssh}), ""},
      {"subnets: no ports", [&](Document& d) { d.subnets.rules = {{1, {any, {}, {}}}}; },
       std::string(SUBNET_RULE_NEEDS_PORT)},
      {"subnets: from nobody", [&](Document& d) { d.subnets.rules = {{1, {ghost, {}, ssh}}}; },
       "no device is called ghost"},
      {"subnets: behind a laptop", [&](Document& d) { d.subnets.approved = {{1, id_of(1), {}}}; },
       std::string(SUBNET_MACHINE_NOT_HERE)},
      {"subnets: behind a machine", [&](Document& d) { d.subnets.approved = {{1, id_of(2), {}}}; },
       ""},
      {"exits: via nobody", [&](Document& d) { d.exits.rules = {{1, {any, ghost}}}; },
       "no device is called ghost"},
      {"exits: a laptop", [&](Document& d) { d.exits.approved = {{1, id_of(1)}}; },
       std::string(EXIT_NOT_HERE)},
      {"fronts: on a device that is not here",
       [&](Document& d) { d.fronts = {{id_of(9), {{}, "80", {}}}}; },
       std::string(FRONT_MACHINE_NOT_HERE)},
  });
}

TEST(CheckDocument, RefusesInvitationsThatCannotBe) {
  const std::uint64_t week = ADMIN_INVITE_LIFETIME_MS;
  const auto invite = [](Invite made) {
    return [made](Document& d) {
      d.invites = {made};
    };
  };
  // The lifetime is measured from made_ms, which is left as it starts. An end at exactly week is
  // the longest that passes, and week + 1 is refused. The invitations below are copies with one or
  // two fields changed, so what differs from this one is what the check reacts to.
  Invite admin{bytes_of(1), bytes_of(2), proto::DeviceKind::Client, MemberRole::Admin};
  admin.until_ms = week;
  Invite no_end = admin;
  no_end.until_ms.reset();
  Invite reusable = admin;
  reusable.reusable = true;
  Invite too_long = admin;
  too_long.until_ms = week + 1;
  Invite late = admin;
  // Adding a week to this time does not fit in 64 bits: a plain sum would wrap round to week - 2,
  // far below until_ms, and the invitation would look too long. With the sum held at the maximum,
  // an end at the maximum is still within the limit, and it is only one millisecond after made_ms.
  late.made_ms = std::numeric_limits<std::uint64_t>::max() - 1;
  late.until_ms = std::numeric_limits<std::uint64_t>::max();
  Invite machine_for_person = admin;
  // The owner exists, so it is the kind that is refused: an invitation for a machine cannot name a
  // person, just as a machine cannot have an owner.
  machine_for_person.kind = proto::DeviceKind::Agent;
  machine_for_person.owner = testing::ADMIN_PERSON;
  Invite for_nobody = admin;
  for_nobody.owner = 5;
  // Copied from the invitation without an end, which is refused when it counts as an admin's.
  // Passing with person 3 as its owner therefore shows that the person's role decides whether
  // those terms apply, not the role written in the invitation.
  Invite member_admin = no_end;
  member_admin.owner = 3;
  check_cases({
      {"an admin's, once, for seven days", invite(admin), ""},
      {"an admin's without an end", invite(no_end), std::string(ADMIN_INVITE_TERMS)},
      {"an admin's, reusable", invite(reusable), std::string(ADMIN_INVITE_TERMS)},
      {"an admin's for seven days and a millisecond", invite(too_long),
       std::string(ADMIN_INVITE_TERMS)},
      {"an admin's whose end sum saturates", invite(late), ""},
      {"a machine for a person", invite(machine_for_person), std::string(INVITE_FOR_NOBODY)},
      {"for a person who is not here", invite(for_nobody), std::string(INVITE_FOR_NOBODY)},
      // The role comes from the person: a member's invitation makes no admin.
      {"an admin role for a member",
       [&](Document& d) {
         d.people.push_back({3, MemberRole::Member});
         d.next = 4;
         d.invites = {member_admin};
       },
       ""},
  });
}

TEST(CheckDocument, RefusesRangesPostQuantumKeysAndTheLossOfAdmins) {
  // Writes the post-quantum part with the given keys, even when there are none. Once that part is
  // there, it must hold the key of at least one admin's device, so an empty list is refused.
  const auto keys = [](std::vector<proto::KeyDigest> pairs) {
    return [pairs](Document& d) {
      d.pq = PostQuantum{pairs, std::nullopt, false};
    };
  };
  // Keys must be in strictly rising order of device id, so a repeated device fails like a swapped
  // pair, and both give the same refusal as a key of a device that is not here. An admin can be
  // lost in two ways, through the device's own role or through that of its person, and each is
  // refused.
  check_cases({
      {"no possible addresses", [](Document& d) { d.ranges.v4.octets = {198, 18, 0, 0}; },
       std::string(NO_POSSIBLE_ADDRESSES)},
      {"the admin's key", keys({{id_of(1), bytes_of(1)}}), ""},
      {"both keys in order", keys({{id_of(1), bytes_of(1)}, {id_of(2), bytes_of(2)}}), ""},
      {"both keys out of order", keys({{id_of(2), bytes_of(2)}, {id_of(1), bytes_of(1)}}),
       std::string(PQ_KEY_NOT_HERE)},
      {"one key twice", keys({{id_of(1), bytes_of(1)}, {id_of(1), bytes_of(1)}}),
       std::string(PQ_KEY_NOT_HERE)},
      {"a key of nobody here", keys({{id_of(1), bytes_of(1)}, {id_of(3), bytes_of(1)}}),
       std::string(PQ_KEY_NOT_HERE)},
      {"only the machine's key", keys({{id_of(2), bytes_of(2)}}), std::string(PQ_ADMIN_MUST_STAY)},
      {"no keys at all", keys({}), std::string(PQ_ADMIN_MUST_STAY)},
      {"the admin becomes a member", [](Document& d) { d.devices[0].role = MemberRole::Member; },
       std::string(ADMIN_MUST_STAY)},
      {"the admin's person becomes a member",
       [](Document& d) { d.people[0].role = MemberRole::Member; }, std::string(ADMIN_MUST_STAY)},
      {"256 admins' devices",
       [](Document& d) {
         // The laptop already is an admin's device, so 255 more make 256, the most that pass. The
         // next row adds 256 and reaches 257.
         for (std::uint32_t i = 0; i < 255; ++i) {
           d.devices.push_back(app_admin(i));
         }
       },
       ""},
      {"257 admins' devices",
       [](Document& d) {
         for (std::uint32_t i = 0; i < 256; ++i) {
           d.devices.push_back(app_admin(i));
         }
       },
       std::string(TOO_MANY_ADMINS)},
  });
}

TEST(CheckDocument, TakesOnlyDnsSettingsInTheirNormalForm) {
  // A list in the wrong order is refused, not quietly put right, although its names are fine. The
  // same two names pass or fail here by their order alone.
  check_cases({
      {"names never blocked in order",
       [](Document& d) { d.dns.allowed = {"a.example", "b.example"}; }, ""},
      // The settings' check would sort them: they were not written in their normal form.
      {"names never blocked out of order",
       [](Document& d) { d.dns.allowed = {"b.example", "a.example"}; },
       std::string(DNS_NOT_PROPER)},
      // The settings' own refusal passes through.
      {"25 search domains", [](Document& d) { d.dns.search.resize(25, "x.example"); },
       std::string(proto::DNS_SETTINGS_TOO_LARGE)},
  });
}

TEST(CheckDocument, RefusesAccountsForCommandsOnMachinesThatAreNotHere) {
  // Builds the encoded form, because a document carries this policy as bytes. The policy has a
  // single use, limited to the given machine, so that machine is all that differs between the
  // rows.
  const auto policy_for = [](EndpointId machine) {
    proto::RunAsPolicy policy;
    policy.uses = {{{proto::RunAsScope::Machine{machine}}, {}, std::nullopt}};
    return *proto::encode_run_as_policy(policy);
  };
  // Encoded before the table because the rows capture these by reference and copy them into their
  // documents when they run.
  const base::Bytes on_nas = policy_for(id_of(2));
  const base::Bytes on_laptop = policy_for(id_of(1));
  const base::Bytes on_nobody = policy_for(id_of(9));
  check_cases({
      {"on the machine", [&](Document& d) { d.run_as = on_nas; }, ""},
      {"on a laptop", [&](Document& d) { d.run_as = on_laptop; },
       std::string(RUN_AS_MACHINE_NOT_HERE)},
      {"on nobody here", [&](Document& d) { d.run_as = on_nobody; },
       std::string(RUN_AS_MACHINE_NOT_HERE)},
      // A policy of a later program is not this program's to refuse.
      {"unreadable", [](Document& d) { d.run_as = {0xff, 0xff}; }, ""},
  });
}

TEST(CheckDocument, ReturnsTheFirstRefusalInItsOrder) {
  // Gives the document several faults at once and then mends only the first. The second answer
  // changes from the name to the collision, which shows that one refusal is returned at a time and
  // that the name comes before the devices. The blanked ranges stay in place throughout and are
  // reported neither time.
  Document document = small_network();
  document.name.clear();
  document.devices[1].name = "laptop";
  document.ranges = {};
  testing::expect_refusal(check_document(document), NETWORK_NEEDS_NAME);
  document.name = "office";
  testing::expect_refusal(check_document(document), DEVICES_COLLIDE);
}

TEST(AdminsDevices, AreAppAdminsOfAdminPeopleInByteOrder) {
  Document document = small_network();
  document.people.push_back({3, MemberRole::Member});
  document.next = 4;
  // Has no owner and still counts. It is added after the laptop but has the lower id, so its place
  // at the front of the result shows sorting by id, not the order of the list.
  document.devices.push_back({id_of(0), "first", Place::App, MemberRole::Admin});
  // The device says admin, but its person 3 is only a member, and both must be admins when there
  // is an owner.
  document.devices.push_back({id_of(5), "members", Place::App, MemberRole::Admin, 3});
  // Person 8 does not exist, so the device is left out. check_document would refuse such a
  // document, but admins_devices is called here without it and has to cope with an owner it cannot
  // find.
  document.devices.push_back({id_of(6), "nobodys", Place::App, MemberRole::Admin, 8});
  // An admin role and no owner, as with the first device added above; only the place differs, and
  // that is enough to leave it out.
  document.devices.push_back({id_of(7), "service", Place::Service, MemberRole::Admin});
  EXPECT_EQ(admins_devices(document), (std::vector<EndpointId>{id_of(0), id_of(1)}));
  // The indexes count the fixture's two devices first, so 3 is the member's device and 2 is the
  // one without an owner. The single check must agree with the list above.
  EXPECT_FALSE(is_admins_device(document, document.devices[3]));
  EXPECT_TRUE(is_admins_device(document, document.devices[2]));
}

} // namespace
} // namespace quorvel::mesh
