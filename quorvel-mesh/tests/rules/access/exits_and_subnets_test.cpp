/*
 * Checks what the access rules open to a client (subnets and exits) and, from the machine's side,
 * which clients use what it offers. The table tests finish a Document first, turn it into a Known
 * with known_rules() and then query that at RULES_NOW; the last test asks about a bare Document. A
 * path counts when three things meet: an approved offer, a rule of a client whose key still runs,
 * and a network clear of reserved ranges and the own blocks. The shared document breaks these
 * conditions separately, so a wrong result points at one of them.
 */
#include "quorvel/mesh/rules/access/exits_and_subnets.h"

#include "access_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::mesh {
namespace {

using namespace testing;

proto::Subnet v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint8_t length) {
  return {proto::Ipv4Address{{a, b, c, d}}, length};
}

// Gives just the leading octets; the rest stay as a default Ipv6Address has them, so {0xfd, 0x22}
// with length 64 stands for fd22::/64. The copy checks no bound, so head may hold at most sixteen
// octets.
proto::Subnet v6(std::initializer_list<std::uint8_t> head, std::uint8_t length) {
  proto::Ipv6Address address;
  std::copy(head.begin(), head.end(), address.octets.begin());
  return {address, length};
}

SubnetRule subnet_rule(std::uint64_t id, proto::Selector who, proto::Subnet network,
                       proto::PortRanges ports) {
  return {id, {std::move(who), network, std::move(ports)}};
}

// The access network with its own IPv4 block at 10.64.0.0/20 (and IPv6 at fd01:203:405::/48),
// offers behind "nas" and "cam" and subnet rules for the phone and the expired tablet.
Document network_with_offers() {
  Document document = access_network();
  document.ranges.v4.octets = {10, 64, 0, 0};
  document.subnets.approved = {
      {10, NAS_MACHINE, v4(10, 0, 0, 0, 8)},                  // holds the own block
      {11, NAS_MACHINE, v4(10, 64, 5, 0, 24)},                // inside the own block
      {12, NAS_MACHINE, v4(192, 168, 1, 0, 24)},              // kept
      {13, NAS_MACHINE, v4(127, 0, 0, 0, 8)},                 // reserved
      {14, CAM_MACHINE, v4(192, 168, 2, 0, 24)},              // no rule of the phone covers it
      {15, NAS_MACHINE, v6({0xfd, 1, 2, 3, 4, 5, 0, 7}, 64)}, // inside the own /48
      {16, NAS_MACHINE, v6({0xfd, 0x22}, 64)},                // kept
      {17, CAM_MACHINE, v4(192, 168, 1, 0, 24)}, // the same network behind a second machine
      {18, CAM_MACHINE, v4(172, 16, 0, 0, 16)},  // kept, holds the rule's network
  };
  document.subnets.rules = {
      subnet_rule(20, device_side("phone"), v4(10, 0, 0, 0, 8), {{22, 22}}),
      subnet_rule(21, role_side(proto::MemberRole::Member), v4(192, 168, 1, 0, 24), {{80, 80}}),
      subnet_rule(22, device_side("phone"), v4(127, 0, 0, 1, 32), {{53, 53}}),
      subnet_rule(23, device_side("phone"), v6({0xfd}, 8), {{22, 22}}),
      subnet_rule(24, device_side("phone"), v4(172, 16, 4, 0, 24), {{443, 443}}),
      subnet_rule(25, device_side("tablet"), v4(192, 168, 2, 0, 24), {{80, 80}}),
  };
  // The exit approved for "exit" is used by the phone; "cam" is named by a rule but never
  // approved as an exit.
  document.exits.rules.push_back({6, {device_side("phone"), device_side("cam")}});
  // Gives the expired tablet a rule for a properly approved exit, so that its missing exit can
  // come from nothing but the expiry.
  document.exits.rules.push_back({7, {device_side("tablet"), device_side("exit")}});
  return document;
}

TEST(ReachableSubnets, AClientReachesTheUsableOffersItsRulesCoverGroupedByNetwork) {
  const Known known = known_rules(network_with_offers());
  ReachableSubnets phone;
  phone.groups = {
      {v4(172, 16, 0, 0, 16), {CAM_MACHINE}},
      {v4(192, 168, 1, 0, 24), {NAS_MACHINE, CAM_MACHINE}},
      {v6({0xfd, 0x22}, 64), {NAS_MACHINE}},
  };
  phone.rules = {
      {v4(10, 0, 0, 0, 8), {{22, 22}}},      {v4(192, 168, 1, 0, 24), {{80, 80}}},
      {v4(127, 0, 0, 1, 32), {{53, 53}}},    {v6({0xfd}, 8), {{22, 22}}},
      {v4(172, 16, 4, 0, 24), {{443, 443}}},
  };
  phone.exits = {EXIT_MACHINE};
  phone.owned = true;
  // Expiry empties the groups, rules and exits but leaves owned set, which tells the tablet apart
  // from a machine or a device that is no member.
  ReachableSubnets owned_only;
  owned_only.owned = true;
  struct Case {
    const char* name;
    EndpointId device;
    ReachableSubnets want;
  };
  const Case cases[] = {
      {"a person's device", PERSON_PHONE, phone},
      {"an expired device named by rules reaches nothing", EXPIRED_TABLET, owned_only},
      {"a machine reaches nothing", NAS_MACHINE, {}},
      {"no member", NO_MEMBER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_reachable_subnets(known, c.device, RULES_NOW), c.want);
  }
}

TEST(ExitUsers, OnlyAListedExitMachineHasUsersAndOnlyCurrentClientsUseIt) {
  Document document = network_with_offers();
  // Everyone by rule, in the members' order: the laptop and the phone, not the machines and
  // not the expired tablet.
  document.exits.rules.push_back({8, {any_side(), device_side("exit")}});
  // A client listed as an exit is no exit.
  document.exits.approved.push_back({9, PERSON_PHONE});
  // Without this rule the phone's empty row would prove nothing, since no rule would name it as an
  // exit. The phone may use "exit" even without rule 8, so the first row also shows that two
  // matching rules list a client once.
  document.exits.rules.push_back({9, {any_side(), device_side("phone")}});
  const Known known = known_rules(document);
  struct Case {
    const char* name;
    EndpointId machine;
    std::vector<EndpointId> want;
  };
  const Case cases[] = {
      {"the listed exit", EXIT_MACHINE, {ADMIN_LAPTOP, PERSON_PHONE}},
      {"a machine named by rules but not listed", CAM_MACHINE, {}},
      {"a client listed as an exit", PERSON_PHONE, {}},
      {"no member", NO_MEMBER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_exit_users(known, c.machine, RULES_NOW), c.want);
  }
}

TEST(SubnetUsers, AreTheCurrentClientsWhoseRulesOverlapAUsableOfferOfTheMachine) {
  Document document = network_with_offers();
  // The laptop's rule covers only the offer inside the own block.
  document.subnets.rules.push_back(
      subnet_rule(26, device_side("laptop"), v4(10, 64, 5, 0, 24), {{22, 22}}));
  // Makes the row for a client's offer meaningful: the network is approved for the phone and
  // covered by rule 21, so the result is empty because the offering device is a client.
  document.subnets.approved.push_back({19, PERSON_PHONE, v4(192, 168, 1, 0, 24)});
  // Rule 25 covers no network of "nas", so this one is needed to show that an expired client is
  // left out even where its rule fits a usable offer.
  document.subnets.rules.push_back(
      subnet_rule(27, device_side("tablet"), v4(192, 168, 1, 0, 24), {{22, 22}}));
  const Known known = known_rules(document);
  // The second and third networks are approved but touch the own block. If they were counted, the
  // laptop would appear through rule 26 and the phone would gain port 22 through rule 20.
  const std::vector<proto::Subnet> nas_offers = {v4(192, 168, 1, 0, 24), v4(10, 64, 5, 0, 24),
                                                 v4(10, 0, 0, 0, 8)};
  struct Case {
    const char* name;
    EndpointId machine;
    std::vector<proto::Subnet> offered;
    SubnetUsers want;
  };
  const Case cases[] = {
      {"offers in or around the own block are left out even when given", NAS_MACHINE, nas_offers,
       [] {
         SubnetUsers users;
         users[PERSON_PHONE] = {{v4(192, 168, 1, 0, 24), {{80, 80}}}};
         return users;
       }()},
      {"no usable network given", NAS_MACHINE, {}, {}},
      {"a network that is not exactly an offer", NAS_MACHINE, {v4(192, 168, 1, 0, 25)}, {}},
      {"a machine without offers", EXIT_MACHINE, {v4(192, 168, 1, 0, 24)}, {}},
      {"a client's offer", PERSON_PHONE, {v4(192, 168, 1, 0, 24)}, {}},
      {"no member", NO_MEMBER, {v4(192, 168, 1, 0, 24)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_subnet_users(known, c.machine, c.offered, RULES_NOW), c.want);
  }
}

TEST(UsableSubnet, LeavesOutReservedNetworksAndThoseTouchingTheOwnBlocks) {
  Document document = access_network();
  document.ranges.v4.octets = {10, 64, 0, 0};
  struct Case {
    proto::Subnet network;
    bool usable;
  };
  const Case cases[] = {
      {v4(192, 168, 1, 0, 24), true},        {v4(10, 0, 0, 0, 8), false},
      {v4(10, 64, 0, 0, 20), false},         {v4(10, 64, 15, 0, 24), false},
      {v4(10, 64, 16, 0, 24), true},         {v4(127, 0, 0, 0, 8), false},
      {v6({0xfd, 1, 2, 3}, 32), false},      {v6({0xfd, 1, 2, 3, 4, 5, 9}, 64), false},
      {v6({0xfd, 1, 2, 3, 4, 6}, 64), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(proto::to_string(c.network));
    EXPECT_EQ(is_usable_subnet(document, c.network), c.usable);
  }
}

} // namespace
} // namespace quorvel::mesh
