/*
 * Checks how devices become the machine list: which ones count as machines, what text a search
 * looks through, how wide the cards are and in what order rows are shown. collect_machine_rows
 * filters the devices, and the search helpers compare a cleaned key with the texts of one machine.
 * MachineListCache joins these steps behind update, which takes a session and the typed search.
 * Its builds counter lets the tests tell a rebuild from a reused result.
 */
#include "quorvel/desktop/machines/machine_list.h"

#include "quorvel/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop::machine_list_test {
namespace {

// A real key pair is generated because the list drops ids that are not valid public keys;
// arbitrary bytes could make a machine vanish from a test.
crypto::EndpointId new_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

// Sets what the list asks of a machine, the Agent kind and a valid key, so a test spoils one
// property at a time to see it dropped.
proto::Device machine(std::string name, bool online = true) {
  proto::Device device;
  device.id = new_id();
  device.name = std::move(name);
  device.online = online;
  device.kind = proto::DeviceKind::Agent;
  return device;
}

// shown() holds indexes into rows() in display order, so the names must be looked up through it;
// walking rows() directly would ignore both the search and the online-first order.
std::vector<std::string> names_of(const MachineListCache& list) {
  std::vector<std::string> names;
  for (const std::size_t index : list.shown()) {
    names.push_back(list.rows()[index].device->name);
  }
  return names;
}

// The tests give a changed device list a higher version, as the cache has to notice that it is
// new.
SessionState session_with(std::vector<proto::Device> devices, std::uint64_t version) {
  SessionState session;
  session.devices = SharedList<proto::Device>(std::move(devices));
  session.devices_version = version;
  return session;
}

TEST(MachineList, OnlyAgentsThatAreNotPendingAndHaveAValidKeyAreMachines) {
  proto::Device client = machine("phone");
  client.kind = proto::DeviceKind::Client;
  proto::Device pending = machine("new-box");
  pending.status = proto::DeviceStatus::Pending;
  proto::Device expired = machine("old-box");
  expired.status = proto::DeviceStatus::Expired;
  proto::Device bad_key = machine("bad-key");
  // Not a point of the curve: no device can hold this key.
  crypto::EndpointId::Array off_curve{};
  off_curve.fill(0xff);
  bad_key.id = crypto::EndpointId(off_curve);
  const std::vector<proto::Device> devices{machine("nas"), client, pending, expired, bad_key};
  ValidKeys keys;
  // Of the five devices two stay: an expired device is still a machine, while a pending one is
  // not.
  const std::vector<MachineRow> rows = collect_machine_rows(devices, keys);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device->name, "nas");
  EXPECT_EQ(rows[0].id, devices[0].id);
  EXPECT_EQ(rows[1].device->name, "old-box");
}

TEST(MachineList, ASearchFindsEachOfTheSixSources) {
  proto::Device device = machine("Build-PC");
  device.info.hostname = "WORKSHOP-7";
  device.info.os = "linux";
  device.tags = {"prod", "eu"};
  device.addrs.direct = {"[::ffff:81.2.69.160]:7842", "192.168.1.4:7842", "2001:4860::8:7842"};
  proto::PeerMap map;
  map.ranges.v4 = proto::Ipv4Address{{100, 64, 0, 0}};
  // Six bytes make the 48-bit prefix fd12:3456:789a, which is the part the private IPv6 case
  // types.
  map.ranges.v6 = proto::Ipv6Address{{0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a}};
  map.me.id = new_id();
  map.peers.push_back(proto::Peer{device.id, "build-pc", proto::Ipv4Address{{100, 64, 0, 9}}});
  // The private names come from the peer map entry with this device's id, and the machine's own
  // record adds the rest. Both must be passed on, or the private address and DNS cases would find
  // nothing.
  const std::vector<std::string> names = private_network_names(map, "acme", device.id);
  const std::vector<std::string> texts = machine_search_texts(device, names);

  struct Case {
    const char* name;
    const char* typed;
    bool matches;
  };
  const Case cases[] = {
      {"empty search matches all", "", true},
      {"name, whatever its capitals", "build-p", true},
      {"name typed in capitals", "  BUILD  ", true},
      {"host name, lower-cased", "workshop", true},
      {"system", "linu", true},
      {"a tag", "eu", true},
      {"a mapped IPv6 address is its IPv4 one", "81.2.69.160", true},
      {"a private LAN address is no public one", "192.168.1.4", false},
      {"private IPv4 address", "100.64.0.9", true},
      {"private IPv6 address", "fd12:3456:789a:", true},
      {"private DNS name", "build-pc.acme.quorvel", true},
      {"nothing of it", "printer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is trimmed and lower-cased before comparing, so "  BUILD  " becomes "build" and is
    // found in Build-PC.
    EXPECT_EQ(machine_matches_search(texts, machine_search_key(c.typed)), c.matches);
  }

  // Without an entry in the overview, only the machine's own record is searched.
  EXPECT_TRUE(private_network_names(map, "acme", new_id()).empty());
}

TEST(MachineList, GridColumnsAndCardWidthsFollowTheWidth) {
  struct Case {
    float width;
    MachineGrid grid;
  };
  // The widths fit a gap of 14 between cards: 2 * 372 + 14 = 758, and 5 * 388.8 + 4 * 14 = 2000. A
  // single card follows the window at 371 but stops at 400 when the window is 600 wide.
  const Case cases[] = {
      {758, {2, 372}},
      {600, {1, 400}},
      {2000, {5, 388.8f}},
      {371, {1, 371}},
      // A window narrower than nothing still has one column, and no negative card.
      {-20, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const MachineGrid grid = machine_grid(c.width);
    EXPECT_EQ(grid.columns, c.grid.columns);
    // Compared with a tolerance because 388.8 has no exact float value.
    EXPECT_NEAR(grid.card_width, c.grid.card_width, 0.01);
  }
}

TEST(MachineList, ManyMachinesShowOnlineFirstKeepingTheirOrderAndEightKeepTheRowsOrder) {
  std::vector<proto::Device> devices;
  for (int index = 0; index < 8; ++index) {
    // Odd indexes are online, so online and offline machines alternate and any reordering shows at
    // once.
    devices.push_back(machine("m" + std::to_string(index), index % 2 == 1));
  }
  MachineListCache list;
  list.update(session_with(devices, 1), "");
  EXPECT_FALSE(list.many());
  EXPECT_EQ(names_of(list),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  EXPECT_EQ(list.online(), 4u);

  // The ninth machine crosses the limit: eight keep the order they came in, nine put the online
  // ones first. Inside both groups the old order holds, so m8 follows m7 and comes before m0.
  devices.push_back(machine("m8", true));
  list.update(session_with(devices, 2), "");
  EXPECT_TRUE(list.many());
  EXPECT_EQ(names_of(list),
            (std::vector<std::string>{"m1", "m3", "m5", "m7", "m8", "m0", "m2", "m4", "m6"}));
  EXPECT_EQ(list.online(), 5u);
}

TEST(MachineList, TheShownRowsAreBuiltOnlyWhenTheDevicesOrTheSearchChange) {
  std::vector<proto::Device> devices{machine("alpha"), machine("beta"), machine("gamma")};
  MachineListCache list;
  const SessionState first = session_with(devices, 1);
  list.update(first, "");
  list.update(first, "");
  // A search of blanks counts as the empty one, so this third update still reuses the first build.
  list.update(first, "  ");
  EXPECT_EQ(list.builds(), 1u);

  list.update(first, "be");
  EXPECT_EQ(list.builds(), 2u);
  EXPECT_EQ(names_of(list), std::vector<std::string>{"beta"});
  list.update(first, "be");
  EXPECT_EQ(list.builds(), 2u);

  // A new list under the same search is searched anew.
  devices[0].name = "bee";
  // The typed text is the same as before, so the third build is due to the new device list alone.
  list.update(session_with(devices, 2), "be");
  EXPECT_EQ(list.builds(), 3u);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"bee", "beta"}));

  // A new overview gives the private names a search finds.
  SessionState with_map = session_with(devices, 2);
  proto::PeerMap map;
  map.peers.push_back(proto::Peer{devices[2].id, "gamma", proto::Ipv4Address{{100, 64, 0, 3}}});
  with_map.peer_map = std::make_shared<const proto::PeerMap>(map);
  list.update(with_map, "100.64.0.3");
  EXPECT_EQ(names_of(list), std::vector<std::string>{"gamma"});
}

TEST(MachineList, TheSubtitleCountsOnlineMachinesOrInvitesToAddOne) {
  EXPECT_EQ(machines_subtitle(0, 0), "Open shells, files and the screen of any machine you add");
  EXPECT_EQ(machines_subtitle(2, 5), "2 of 5 online");
  // The total picks the wording, not the online count: one machine that is offline is still
  // counted, and only a total of 0 gives the invitation.
  EXPECT_EQ(machines_subtitle(0, 1), "0 of 1 online");
}

} // namespace
} // namespace quorvel::desktop::machine_list_test
