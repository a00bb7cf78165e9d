/*
 * Checks how compute_peer_map() builds a device's map from the rules, the previous map and the
 * time. Who is listed, with which ports, names and addresses, comes from the rules; the service
 * flags are carried over from the previous map. The tests compare either the short form made by
 * listed_peers() or whole proto::Peer entries where addresses matter. A last test covers the
 * arithmetic that puts a host number into the network's IPv4 range.
 */
#include "quorvel/mesh/rules/access/peer_map_from_rules.h"

#include "access_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace testing;

// A peer without its id and address, so that the tables stay short. An entry such as {"exit"}
// stands for empty ports and no service flag, and those defaults are compared too.
struct ListedPeer {
  std::string name;
  proto::PortRanges ports;
  bool service = false;
  friend bool operator==(const ListedPeer&, const ListedPeer&) = default;
};

// Keeps the map's order, so the comparisons below also fix the order in which peers are listed.
std::vector<ListedPeer> listed_peers(const proto::PeerMap& map) {
  std::vector<ListedPeer> out;
  for (const proto::Peer& peer : map.peers) {
    out.push_back({peer.name, peer.ports, peer.service});
  }
  return out;
}

// Listing need not be mutual: the laptop's map has the phone, but the phone's map lacks the
// laptop. The previous map is empty here, hence no service flag in the expected rows.
TEST(ComputePeerMap, ListsWhomEachDeviceTalksTo) {
  const Known known = known_rules(access_network());
  struct Case {
    const char* name;
    EndpointId me;
    std::vector<ListedPeer> want;
  };
  const Case cases[] = {
      // Every device_side member, the expired tablet too; the nameless machine never.
      {"an admin's client", ADMIN_LAPTOP, {{"nas"}, {"phone"}, {"cam"}, {"tablet"}, {"exit"}}},
      // "nas" for its rules, "exit" because the phone may use it; not "cam".
      {"a person's client", PERSON_PHONE, {{"nas", {{22, 22}}}, {"exit"}}},
      // The phone's ports; the tablet's rule counts for nothing once its key ran out, the
      // laptop may only reach other machines.
      {"a machine", NAS_MACHINE, {{"phone", {{22, 22}}}}},
      {"an exit machine lists whom it lets out", EXIT_MACHINE, {{"phone"}}},
      {"a machine nobody reaches", CAM_MACHINE, {}},
      {"an expired client", EXPIRED_TABLET, {}},
      {"no member", NO_MEMBER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed_peers(compute_peer_map(known, {}, c.me, RULES_NOW)), c.want);
  }
}

TEST(ComputePeerMap, APermissionAloneListsTheMachineOnlyOnTheClientsMap) {
  Document document = access_network();
  // Relies on the fixture's order of devices: index 3 is "cam", the one peer the phone's map gains
  // compared with the table above. It comes without ports, and the map of "cam" itself stays
  // empty.
  document.devices[3].tags = {"store"};
  const Known known = known_rules(document);
  EXPECT_EQ(listed_peers(compute_peer_map(known, {}, PERSON_PHONE, RULES_NOW)),
            (std::vector<ListedPeer>{{"nas", {{22, 22}}}, {"cam"}, {"exit"}}));
  EXPECT_TRUE(compute_peer_map(known, {}, CAM_MACHINE, RULES_NOW).peers.empty());
}

TEST(ComputePeerMap, TakesNamesAndAddressesFromTheRulesAndServiceFlagsFromBefore) {
  Document document = access_network();
  // An old domain's end is exclusive: one that ends at RULES_NOW is already gone, one that ends a
  // second later is still listed.
  document.dns.old_domains = {{"ended", RULES_NOW}, {"ending", RULES_NOW + 1}};
  const Known known = known_rules(document);
  // The previous map has a wrong own name and no addresses, so a correct name or address in the
  // result must come from the rules. The service flags differ between "nas" and "exit" to show
  // that each peer keeps its own.
  proto::PeerMap previous;
  previous.me.service = true;
  previous.me.name = "stale";
  previous.peers = {{NAS_MACHINE, "nas", std::nullopt, {}, true},
                    {EXIT_MACHINE, "exit", std::nullopt, {}, false}};

  const proto::PeerMap map = compute_peer_map(known, previous, PERSON_PHONE, RULES_NOW);
  EXPECT_EQ(map.label, "office");
  ASSERT_EQ(map.old.size(), 1u);
  EXPECT_EQ(map.old[0].label, "ending");
  EXPECT_EQ(map.ranges.v4, valid_ranges().v4);
  EXPECT_EQ(map.me,
            (proto::Peer{PERSON_PHONE, "phone", proto::Ipv4Address{{198, 18, 16, 3}}, {}, true}));
  ASSERT_EQ(map.peers.size(), 2u);
  EXPECT_EQ(
      map.peers[0],
      (proto::Peer{NAS_MACHINE, "nas", proto::Ipv4Address{{198, 18, 17, 35}}, {{22, 22}}, true}));
  EXPECT_FALSE(map.peers[1].service);

  document.dns.domain = "hq";
  const proto::PeerMap renamed =
      compute_peer_map(known_rules(document), previous, PERSON_PHONE, RULES_NOW);
  EXPECT_EQ(renamed.label, "hq");
}

// The rules have no entry to rebuild this device's own from, so the old one survives whole,
// address and service flag included. Peers and label do not get that treatment: the list is
// emptied and "before" gives way to "office".
TEST(ComputePeerMap, KeepsThePreviousOwnEntryOfADeviceThatIsNoMember) {
  proto::PeerMap previous;
  previous.me = {NO_MEMBER, "gone", proto::Ipv4Address{{10, 0, 0, 9}}, {}, true};
  previous.peers = {{NAS_MACHINE, "nas", std::nullopt, {}, false}};
  previous.label = "before";
  const proto::PeerMap map =
      compute_peer_map(known_rules(access_network()), previous, NO_MEMBER, RULES_NOW);
  EXPECT_EQ(map.me, previous.me);
  EXPECT_TRUE(map.peers.empty());
  EXPECT_EQ(map.label, "office");
}

// For 0x123 the 1 goes into the low half of the third octet and 0x23, which is 35, into the
// fourth. Higher bits are cut off, so 0x1fff gives the same address as 0xfff and cannot alter the
// network part.
TEST(HostAddressInRange, ReplacesTheLowTwelveBits) {
  const proto::Ipv4Address range{{100, 96, 0, 0}};
  EXPECT_EQ(host_address_in_range(range, 0x123), (proto::Ipv4Address{{100, 96, 1, 35}}));
  EXPECT_EQ(host_address_in_range(range, 0x1fff), host_address_in_range(range, 0xfff));
  EXPECT_EQ(host_address_in_range(range, 0xfff), (proto::Ipv4Address{{100, 96, 15, 255}}));
}

} // namespace
} // namespace quorvel::mesh
