/*
 * Checks which peers a device is shown, with which ports, label, earlier domains and serving
 * marks, and that views made in a row by one maker match views made singly. The first fixture
 * builds the inputs in memory, and its tests change rules, settings or devices before they make a
 * view. The second reads the inputs from a store through a cache and compares shared pointers to
 * see what was read again. One plain test covers the permissions between a person and a machine.
 */
#include "quorvel/control/networks/network_view.h"

#include "../network_fixture.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"

#include "quorvel/proto/timed_frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;

// The id comes from fill alone, so two devices of one network need different values. Without the
// last two arguments the device is an active member, and tests name a role or status only where it
// matters.
proto::Device device_entry(std::uint8_t fill, std::string name, proto::DeviceKind kind,
                           proto::MemberRole role = proto::MemberRole::Member,
                           proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::Device d;
  d.id = device_id(fill);
  d.name = std::move(name);
  d.kind = kind;
  d.role = role;
  d.status = status;
  return d;
}

proto::Selector named(std::string name) {
  return proto::Selector{proto::Selector::Device{std::move(name)}};
}

const proto::Selector ANY{proto::Selector::Any{}};

class NetworkViewTest : public ::testing::Test {
protected:
  // The devices are declared below but already built here, since the constructor's body runs after
  // the member initialisers. The address has to go in before the index moves into a pointer to
  // const. Only box gets one, so db shows how a peer without an address looks.
  NetworkViewTest() {
    NetworkViewDevices network = index_view_devices({admin_, member_, pending_, box_, db_});
    network.addresses[box_.id] = proto::Ipv4Address{{100, 64, 16, 5}};
    inputs_.network = std::make_shared<const NetworkViewDevices>(std::move(network));
  }

  // The network's name, Head Office, gives the label head-office as long as the DNS settings name
  // no domain.
  DeviceRow row(const proto::Device& d) const { return DeviceRow{d, "net", "Head Office"}; }

  // Keeps the order of the view, so comparisons with its result check the order of the peers as
  // well as who is among them.
  std::vector<std::string> peers_of(const proto::Device& d) const {
    std::vector<std::string> names;
    for (const proto::Peer& peer : make_network_view(inputs_, serving_, row(d), NOW).peers) {
      names.push_back(peer.name);
    }
    return names;
  }

  static constexpr std::uint64_t NOW = 1'000'000;
  const proto::Device admin_ =
      device_entry(1, "ada", proto::DeviceKind::Client, proto::MemberRole::Admin);
  const proto::Device member_ = device_entry(2, "bob", proto::DeviceKind::Client);
  const proto::Device pending_ = device_entry(
      3, "cid", proto::DeviceKind::Client, proto::MemberRole::Member, proto::DeviceStatus::Pending);
  const proto::Device box_ = device_entry(4, "box", proto::DeviceKind::Agent);
  const proto::Device db_ = device_entry(5, "db", proto::DeviceKind::Agent);
  NetworkViewInputs inputs_;
  Presence serving_;
};

// The admin sees the pending cid too, but not itself. The sight is one-way: ada sees box, while
// box's own view stays empty without a rule.
TEST_F(NetworkViewTest, WithoutRulesAdminsSeeEveryoneAndMembersAndMachinesNobody) {
  EXPECT_EQ(peers_of(admin_), (std::vector<std::string>{"bob", "cid", "box", "db"}));
  EXPECT_TRUE(peers_of(member_).empty());
  EXPECT_TRUE(peers_of(box_).empty());
}

TEST_F(NetworkViewTest, RulesDecideWhoSeesWhomAndWithWhichPorts) {
  // The access rule covers only db and the port rules only box, so the effect of each kind can be
  // told apart in the result.
  inputs_.rules = {proto::Rule{1, proto::RuleSpec{ANY, named("db"), proto::Permissions{0b10}}}};
  inputs_.port_rules = {proto::PortRule{2, {ANY, named("box"), {{8000, 8100}}}},
                        proto::PortRule{3, {ANY, named("box"), {{8050, 8200}, {22, 22}}}}};
  // A member reaches the machine of the access rule without ports, the other with them.
  const proto::PeerMap member_view = make_network_view(inputs_, serving_, row(member_), NOW);
  ASSERT_EQ(member_view.peers.size(), 2u);
  EXPECT_EQ(member_view.peers[0].name, "box");
  // The two port rules overlap: 8000-8100 and 8050-8200 join into 8000-8200, and 22 comes first
  // although it is given last.
  EXPECT_EQ(member_view.peers[0].ports, (proto::PortRanges{{22, 22}, {8000, 8200}}));
  EXPECT_EQ(member_view.peers[0].v4, (proto::Ipv4Address{{100, 64, 16, 5}}));
  EXPECT_EQ(member_view.peers[1].name, "db");
  EXPECT_TRUE(member_view.peers[1].ports.empty());
  EXPECT_FALSE(member_view.peers[1].v4);
  // The machine sees the active people's devices that reach it, the pending one not.
  EXPECT_EQ(peers_of(box_), (std::vector<std::string>{"ada", "bob"}));
  // The access rule lets everyone reach db, yet db lists nobody: of the two kinds of rule here,
  // only the one for ports puts people into a machine's view.
  EXPECT_TRUE(peers_of(db_).empty());
  // A device that is not active sees no one, but itself and the network.
  const proto::PeerMap pending_view = make_network_view(inputs_, serving_, row(pending_), NOW);
  EXPECT_TRUE(pending_view.peers.empty());
  EXPECT_EQ(pending_view.me.name, "cid");
  EXPECT_EQ(pending_view.label, "head-office");
}

TEST_F(NetworkViewTest, TheLabelAndTheEarlierDomainsComeFromTheDnsSettings) {
  // A domain set here takes the place of the label derived from the network's name.
  inputs_.dns.domain = "hq";
  // An earlier domain counts while its time lies after the present: those at NOW - 1 and at NOW
  // itself are over, and NOW + 1 is left.
  inputs_.dns.old_domains = {{"gone", NOW - 1}, {"now", NOW}, {"later", NOW + 1}};
  const proto::PeerMap view = make_network_view(inputs_, serving_, row(admin_), NOW);
  EXPECT_EQ(view.label, "hq");
  EXPECT_EQ(view.old, (std::vector<proto::OldDomain>{{"later", NOW + 1}}));
}

TEST_F(NetworkViewTest, ServingDevicesAreMarkedWhileCounted) {
  // Added twice, so it takes two removals to end the mark. The first remove returns false because
  // one count is left, the second true because none is.
  serving_.add(box_.id);
  serving_.add(box_.id);
  // Makes a new view on each call, so the answer follows the present state of serving_. It is also
  // false when box is missing from the view.
  auto box_serves = [&] {
    for (const proto::Peer& peer : make_network_view(inputs_, serving_, row(admin_), NOW).peers) {
      if (peer.id == box_.id) {
        return peer.service;
      }
    }
    return false;
  };
  EXPECT_TRUE(box_serves());
  EXPECT_FALSE(serving_.remove(box_.id));
  EXPECT_TRUE(box_serves());
  EXPECT_TRUE(serving_.remove(box_.id));
  EXPECT_FALSE(box_serves());
}

TEST_F(NetworkViewTest, MachinesSeeThePeersOfExactlyTheRulesThatReachThem) {
  proto::Device web = device_entry(6, "web", proto::DeviceKind::Agent);
  // Tags are set before the device is copied into the index; a later change to web would not reach
  // the inputs.
  web.tags = {"front"};
  proto::Device cache = device_entry(7, "cache", proto::DeviceKind::Agent);
  cache.tags = {"front"};
  proto::Device ci = device_entry(8, "ci", proto::DeviceKind::Agent);
  const proto::Selector front{proto::Selector::Tag{"front"}};
  inputs_.network = std::make_shared<const NetworkViewDevices>(
      index_view_devices({admin_, member_, web, cache, ci}));
  // Rule 1 reaches web and cache through their tag, rule 2 reaches only web, and neither reaches
  // ci. At web, ada therefore has both ports and bob 22 alone, while at cache only ada appears,
  // with 443.
  inputs_.port_rules = {proto::PortRule{1, {named("ada"), front, {{443, 443}}}},
                        proto::PortRule{2, {ANY, named("web"), {{22, 22}}}}};
  // One maker for all, as a round makes them, in an order where a machine reached by other
  // rules comes between two reached by the same ones.
  struct Case {
    // A reference, so the devices above must outlive the cases.
    const proto::Device& machine;
    std::vector<std::pair<std::string, proto::PortRanges>> want;
  };
  const std::vector<Case> cases = {
      {web, {{"ada", {{22, 22}, {443, 443}}}, {"bob", {{22, 22}}}}},
      {cache, {{"ada", {{443, 443}}}}},
      {ci, {}},
      {cache, {{"ada", {{443, 443}}}}},
      {web, {{"ada", {{22, 22}, {443, 443}}}, {"bob", {{22, 22}}}}},
  };
  // Lives across the whole loop, so peers wrongly carried over from one machine would show in the
  // next one's view. The second turns of cache and web check the way back.
  NetworkViewMaker maker(inputs_, serving_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine.name);
    const proto::PeerMap view = maker.make(row(c.machine), NOW);
    std::vector<std::pair<std::string, proto::PortRanges>> got;
    for (const proto::Peer& peer : view.peers) {
      got.emplace_back(peer.name, peer.ports);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(view.me.name, c.machine.name);
  }
}

// Machines reached by the same rules share the encoding of their peers; each frame must still
// be its own view's, with its own `me`, whoever was framed before it.
TEST_F(NetworkViewTest, AFrameIsThatOfItsOwnViewWhetherItsPeersAreSharedOrNot) {
  // Both boxes are reached by rule 1 alone and db by both rules, so the machines below fall into
  // two groups with different peers.
  inputs_.port_rules = {proto::PortRule{1, {ANY, ANY, {{22, 22}, {8000, 8100}}}},
                        proto::PortRule{2, {named("ada"), named("db"), {{5432, 5432}}}}};
  inputs_.dns.old_domains = {{"old", NOW + 1}};
  const proto::Device other_box = device_entry(9, "box two", proto::DeviceKind::Agent);
  inputs_.network = std::make_shared<const NetworkViewDevices>(
      index_view_devices({admin_, member_, pending_, box_, db_, other_box}));
  NetworkViewMaker maker(inputs_, serving_);
  // The two boxes follow each other at first and come back after clients and db, which tries
  // sharing both right after a match and after other frames.
  for (const proto::Device* device :
       {&box_, &other_box, &admin_, &db_, &box_, &member_, &pending_, &other_box}) {
    SCOPED_TRACE(device->name);
    // Made without the maker: a view of its own, encoded whole, is the measure for the bytes that
    // the maker returns.
    auto want = proto::encode_frame(proto::PeerMapReply{
        proto::PeerMapReply::Map{make_network_view(inputs_, serving_, row(*device), NOW)}});
    ASSERT_TRUE(want);
    auto frame = maker.make_frame(row(*device), NOW);
    ASSERT_TRUE(frame) << frame.error().chain_text();
    EXPECT_EQ(*frame, *want);
  }
}

TEST(RuleProtocolsTest, OnlyTheSevenPermissionsOfActivePeopleToMachinesCount) {
  const proto::Device person = device_entry(1, "ada", proto::DeviceKind::Client);
  const proto::Device machine = device_entry(2, "box", proto::DeviceKind::Agent);
  const std::vector<proto::Rule> rules = {
      proto::Rule{1, proto::RuleSpec{ANY, ANY, proto::Permissions{0x81}}},
      proto::Rule{2, proto::RuleSpec{ANY, named("box"), proto::Permissions{0x04}}}};
  // 0x81 and 0x04 join to 0x85, and the bit 0x80 lies outside the seven permissions, so 0x05 is
  // left. From machine to person nothing is left, although the first rule covers any device on
  // both sides.
  EXPECT_EQ(rule_protocols_between_devices(rules, person, machine), proto::Permissions{0x05});
  EXPECT_EQ(rule_protocols_between_devices(rules, machine, person), proto::Permissions{});
}

// The inputs as the watchers of the office share them through one cache, at NOW.
class SharedViewInputsTest : public testing::NetworkStoreTest {
protected:
  // Equal pointers from two calls mean that the cache gave out the same inputs again.
  std::shared_ptr<const NetworkViewInputs> read() {
    return shared_network_view_inputs(store_, cache_, testing::OFFICE, NOW).value();
  }

  static std::vector<std::string> tags_of(const NetworkViewInputs& inputs,
                                          const proto::EndpointId& id) {
    // device_at gives a place in the devices of the same inputs, so the two must not be mixed
    // between reads.
    return inputs.network->devices[inputs.network->device_at.at(id)].tags;
  }

  static constexpr std::uint64_t NOW = 1'000'000;
  const proto::EndpointId box_ = device_id(4);
  NetworkViewCache cache_;
};

TEST_F(SharedViewInputsTest, KeepsTheDevicesAcrossWritesThatTouchNoneOfTheirTables) {
  // fmt writes 0x64401000 in decimal, as 1681920000; its bytes are 100, 64, 16 and 0.
  exec(fmt::format("UPDATE networks SET range_v4 = {}, range_v6 = 7 WHERE id = '{}'", 0x64401000,
                   testing::OFFICE));
  add_device(box_, testing::OFFICE, "box");
  add_device(device_id(1), testing::OFFICE, "ada", "client");
  const std::shared_ptr<const NetworkViewInputs> first = read();
  EXPECT_EQ(read(), first);

  // A rule for ports is read again; the devices are the ones read before.
  const proto::PortRuleSpec spec{
      proto::Selector{proto::Selector::Any{}}, proto::Selector{proto::Selector::Any{}}, {{22, 22}}};
  ASSERT_TRUE(add_port_rule(store_, testing::OFFICE, spec));
  const std::shared_ptr<const NetworkViewInputs> ruled = read();
  ASSERT_EQ(ruled->port_rules.size(), 1u);
  // Pointers are compared, not contents: equal devices that had been read a second time would fail
  // here.
  EXPECT_EQ(ruled->network, first->network);
  EXPECT_EQ(read(), ruled);

  // A device's own write through the store reads the devices again.
  const std::vector<std::string> tagged{"db"};
  ASSERT_TRUE(set_device_tags(store_, testing::OFFICE, "box", tagged, {}, NOW));
  const std::shared_ptr<const NetworkViewInputs> retagged = read();
  EXPECT_EQ(tags_of(*retagged, box_), tagged);
  EXPECT_EQ(retagged->port_rules.size(), 1u);

  // So does a write of another connection, whatever it touched.
  set(box_, "name = 'crate'");
  const std::shared_ptr<const NetworkViewInputs> renamed = read();
  // The new name was written past the store, so a cache that watched only the store's own writes
  // would still hold the old devices.
  EXPECT_NE(renamed->network, retagged->network);
  EXPECT_EQ(renamed->network->devices[renamed->network->device_at.at(box_)].name, "crate");
}

} // namespace
} // namespace quorvel::control
