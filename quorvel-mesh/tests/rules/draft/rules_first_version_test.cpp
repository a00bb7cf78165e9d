/*
 * Checks how the state of an existing network becomes version 1 of the signed rules. One fixture
 * network is built and altered per test, then passed with this device's id and a fixed time to
 * build_first_rules_document, which returns a draft or a refusal. People, devices, rules and
 * addresses refer to each other, so leaving out one device can drop a rule and shift later
 * numbers. The first test carries the draft on through key binding and signing; the others stop at
 * the draft.
 */
#include "quorvel/mesh/rules/draft/rules_first_version.h"

#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "../../rules_draft_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::DeviceKind;
using proto::MemberRole;
using proto::Place;
using proto::Selector;
using testing::DAY;
using testing::expect_refusal;
using testing::id_of;
using testing::laptop_keys;
using testing::T0;

// Most devices share the hostname "box". The one given its own hostname, "hq-network", comes out
// of the build as Place::Service, although its kind is Client like the laptop's.
proto::Device reported(EndpointId id, std::string name, DeviceKind kind,
                       std::optional<std::string> user, std::string host = "box") {
  proto::Device device;
  device.id = id;
  device.name = std::move(name);
  device.kind = kind;
  device.user = std::move(user);
  device.info.hostname = std::move(host);
  return device;
}

proto::Peer peer_at(EndpointId id, std::uint8_t third, std::uint8_t fourth) {
  proto::Peer peer;
  peer.id = id;
  peer.v4 = proto::Ipv4Address{{198, 18, third, fourth}};
  return peer;
}

// Ann (admin), Bo and Cy; Ann's laptop (this device), a machine, the network service on Bo's
// account, and two rules for people and a port rule.
NetworkState office_network() {
  NetworkState network;
  network.name = "office";
  network.users = {{"ann@example.org", "Ann", MemberRole::Admin, 1, T0 - 3},
                   {"bo@example.org", "Bo", MemberRole::Member, 1, T0 - 2},
                   {"cy@example.org", "Cy", MemberRole::Member, 0, T0 - 1}};
  network.devices = {
      reported(laptop_keys().id(), "laptop", DeviceKind::Client, "ann@example.org"),
      reported(id_of(2), "nas", DeviceKind::Agent, std::nullopt),
      reported(id_of(3), "svc", DeviceKind::Client, "bo@example.org", "hq-network"),
  };
  network.access = {
      {40, {{Selector::User{"Bo@example.org"}}, {Selector::Device{"nas"}}, {1}}},
      {41, {{Selector::Role{MemberRole::Admin}}, {Selector::Any{}}, proto::ALL_PERMISSIONS}}};
  network.ports = {{42, {{Selector::User{"cy@example.org"}}, {Selector::Tag{"web"}}, {{80, 80}}}}};
  network.dns.older = true;
  network.settings.settings = {true, 0};
  network.settings.reports = proto::Reports{true, false};
  network.map.ranges = {{{198, 18, 16, 0}}, {{0xfd, 1, 2, 3, 4, 5}}};
  network.map.me = peer_at(laptop_keys().id(), 16, 1);
  // The service's address has host part 15 * 256 + 255 = 4095, above the last number given out,
  // 4093, so it becomes a member without a host number.
  network.map.peers = {peer_at(id_of(2), 16, 2), peer_at(id_of(3), 31, 255)};
  return network;
}

TEST(FirstVersion, NumbersPeopleThenRulesAndSealsIntoAVersionEveryDeviceAccepts) {
  auto draft = build_first_rules_document(office_network(), laptop_keys().id(), T0);
  ASSERT_TRUE(draft) << draft.error().chain_text();
  const Document& document = draft->document;
  EXPECT_EQ(draft->number, 1u);
  EXPECT_EQ(draft->time_ms, T0);
  EXPECT_EQ(draft->by, laptop_keys().id());
  EXPECT_EQ(draft->recovery, std::nullopt);
  // One counter numbers people, then access rules, then port rules: 1 to 3, 4 and 5, then 6, which
  // leaves 7 as next. Rules name people as "#2" rather than by email, so the emails stay in the
  // directory.
  EXPECT_EQ(document.people,
            (std::vector<Person>{
                {1, MemberRole::Admin}, {2, MemberRole::Member}, {3, MemberRole::Member}}));
  EXPECT_EQ(draft->directory.people, (std::vector<Entry>{{1, "ann@example.org", "Ann", T0 - 3},
                                                         {2, "bo@example.org", "Bo", T0 - 2},
                                                         {3, "cy@example.org", "Cy", T0 - 1}}));
  ASSERT_EQ(document.access.size(), 2u);
  EXPECT_EQ(document.access[0].id, 4u);
  EXPECT_EQ(document.access[0].spec.from, (Selector{Selector::User{"#2"}}));
  EXPECT_EQ(document.access[1].id, 5u);
  ASSERT_EQ(document.ports.size(), 1u);
  EXPECT_EQ(document.ports[0].id, 6u);
  EXPECT_EQ(document.ports[0].spec.from, (Selector{Selector::User{"#3"}}));
  EXPECT_EQ(document.next, 7u);

  // Owners are found by email and stored as person numbers: the laptop gets 1, the service 2, and
  // the machine none. A device's role is not simply its owner's, since the service is entered as
  // Admin while Bo is a Member.
  const std::vector<Member> want = {
      {laptop_keys().id(), "laptop", Place::App, MemberRole::Admin, 1, {}, 1, T0},
      {id_of(2), "nas", Place::Machine, MemberRole::Member, std::nullopt, {}, 2, T0},
      // Outside the network's /20: no host number.
      {id_of(3), "svc", Place::Service, MemberRole::Admin, 2, {}, std::nullopt, T0}};
  EXPECT_EQ(document.devices, want);
  // The network service is never an admin's device, even on an admin's account.
  EXPECT_EQ(admins_devices(document), std::vector<EndpointId>{laptop_keys().id()});
  EXPECT_EQ(document.name, "office");
  EXPECT_EQ(document.settings, (proto::BasicSettings{true, 0}));
  EXPECT_EQ(document.reports, (proto::Reports{true, false}));
  EXPECT_EQ(document.ranges, testing::valid_ranges());
  EXPECT_EQ(document.pq, std::nullopt);

  // Both drawn at random.
  auto again = build_first_rules_document(office_network(), laptop_keys().id(), T0);
  ASSERT_TRUE(again);
  EXPECT_NE(again->document.id, document.id);
  EXPECT_NE(again->directory.salt, draft->directory.salt);

  RulesDraft sealed_draft = std::move(*draft);
  // The built document has no post-quantum part, so Create is needed here. It has to happen before
  // signing, because the recorded keys are part of the signed document and the seal is checked
  // against them.
  bind_device_pq_key(sealed_draft.document, laptop_keys(), MissingPqPart::Create, {});
  const Known known = testing::first_version(sealed_draft.document, sealed_draft.directory);
  EXPECT_EQ(known.document.devices, want);
  ASSERT_TRUE(known.pq);
  EXPECT_EQ(known.seals.size(), 1u);
}

TEST(FirstVersion, LeavesOutWaitingDevicesAndRulesForWhoIsNotThere) {
  NetworkState network = office_network();
  network.devices[1].status = proto::DeviceStatus::Pending;
  // Dan has left, and the rule names a device that waits.
  network.access.insert(network.access.begin(),
                        {39, {{Selector::User{"dan@example.org"}}, {Selector::Any{}}, {1}}});
  network.ports.push_back({43, {{Selector::Any{}}, {Selector::Device{"ghost"}}, {{22, 22}}}});
  auto draft = build_first_rules_document(network, laptop_keys().id(), T0);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->document.devices.size(), 2u);
  std::vector<std::uint64_t> ids;
  for (const auto& rule : draft->document.access) {
    ids.push_back(rule.id);
  }
  // The rule for "nas" went with it; the one kept is numbered next after the people.
  EXPECT_EQ(ids, std::vector<std::uint64_t>{4});
  EXPECT_EQ(draft->document.ports.size(), 1u);
  EXPECT_EQ(draft->document.ports[0].id, 5u);
  EXPECT_EQ(draft->document.next, 6u);
}

TEST(FirstVersion, AnExpiredDeviceIsAMemberWhoseTimeIsUp) {
  NetworkState network = office_network();
  // The renewal time is worked back from the end: T0 - 1 day minus an age limit of 30 days gives
  // T0 - 31 days. For the third device, 5 ms minus 30 days would wrap around below zero, so 0 is
  // used.
  network.settings.settings.max_device_age_secs = 30ull * 24 * 3600;
  network.devices[0].status = proto::DeviceStatus::Expired;
  network.devices[0].expires_ms = T0 - DAY;
  network.devices[2].expires_ms = 5;
  auto draft = build_first_rules_document(network, laptop_keys().id(), T0);
  ASSERT_TRUE(draft);
  const Member& laptop = draft->document.devices[0];
  EXPECT_EQ(laptop.renewed_ms, T0 - 31 * DAY);
  EXPECT_EQ(make_device_entry(draft->document, laptop, T0).status, proto::DeviceStatus::Expired);
  // An end before the age limit could have begun is renewed at 0.
  EXPECT_EQ(draft->document.devices[2].renewed_ms, 0u);
  // So is one whose age limit does not fit into milliseconds.
  network.settings.settings.max_device_age_secs = std::numeric_limits<std::uint64_t>::max() / 10;
  auto unlimited = build_first_rules_document(network, laptop_keys().id(), T0);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->document.devices[0].renewed_ms, 0u);
}

TEST(FirstVersion, HostNumbersComeFromAddressesInsideTheNetworksBlock) {
  struct Case {
    std::string name;
    std::uint8_t third;
    std::uint8_t fourth;
    std::optional<std::uint16_t> want;
  };
  // Host parts from 1 to 4093 are accepted. The last row shows why the block itself must be
  // compared: the lower 12 bits of 32.1 are also 1, so without that check the address would pass
  // for the first host.
  const std::vector<Case> cases = {
      {"first host", 16, 1, 1},
      {"last host", 31, 253, 4093},
      {"host part 0", 16, 0, std::nullopt},
      {"host part 4094", 31, 254, std::nullopt},
      {"host part 4095", 31, 255, std::nullopt},
      {"the next block", 32, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkState network = office_network();
    network.map.peers[0] = peer_at(id_of(2), c.third, c.fourth);
    auto draft = build_first_rules_document(network, laptop_keys().id(), T0);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->document.devices[1].host, c.want);
  }
}

TEST(FirstVersion, ADeviceOfSomebodyWhoIsNotListedStopsTheBuild) {
  NetworkState network = office_network();
  network.devices[2].user = "dan@example.org";
  // A rule for an unknown person is dropped, but an unknown owner stops the whole build, since the
  // device would otherwise have no person number to be listed under. Waiting devices are passed
  // over before owners are looked up.
  expect_refusal(build_first_rules_document(network, laptop_keys().id(), T0),
                 DEVICE_BELONGS_TO_NOBODY);
  // A waiting one does not count.
  network.devices[2].status = proto::DeviceStatus::Pending;
  EXPECT_TRUE(build_first_rules_document(network, laptop_keys().id(), T0));
}

} // namespace
} // namespace quorvel::mesh
