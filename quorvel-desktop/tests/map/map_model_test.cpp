/*
 * Builds a MapModel from hand-made devices, connection halves and relay settings, and checks the
 * links, relays and caches it ends up with. A test sets the fixture's fields, calls rebuild(),
 * then changes a field or advances the manual clock and calls it again. The model lives on between
 * those calls, because rates, the last movement and the expiry of caches all come from comparing a
 * rebuild with earlier ones. In the fixture this device is the laptop, so the own halves are its
 * view of each connection, with tx meaning what the laptop sent.
 */
#include "quorvel/desktop/map/map_model.h"

#include "quorvel/desktop/testing/map_samples.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::map_model_test {
namespace {

using namespace std::chrono_literals;

using testing::sample_endpoint;

// A real public key, for the member's check that a machine's id is one.
crypto::EndpointId key_id() {
  // Each call makes a new key, so two calls give two different ids, and the test that uses them
  // compares machines by name.
  auto secret = crypto::Ed25519SecretKey::generate();
  return crypto::EndpointId(secret->public_key());
}

proto::Device device(crypto::EndpointId id, std::string name, proto::DeviceKind kind,
                     bool online = true) {
  proto::Device made;
  made.id = id;
  made.name = std::move(name);
  made.kind = kind;
  made.online = online;
  return made;
}

// Builds one end's report of a connection: `other` is the far end, and the traffic is counted from
// the reporter's side. The same bytes are therefore tx in one half and rx in the half of the other
// end. The way is direct until a test overwrites it.
proto::Half half_to(crypto::EndpointId other, proto::ConnectionId connection,
                    proto::Traffic traffic = {}) {
  proto::Half half;
  half.connection = connection;
  half.other.value = proto::MapDeviceKind::Device{other};
  half.way.value = proto::Way::Direct{};
  half.traffic = traffic;
  return half;
}

proto::KeptHalf kept(proto::Half half) {
  return proto::KeptHalf{.half = std::move(half)};
}

// sample_endpoint(n) gives an id whose 32 bytes are all n, so the order of the ids is db (1),
// laptop (3), web (7). That order matters: a link between two devices seen only through an own
// half gets the smaller id as its end a, which makes db end a and the laptop end b.
const crypto::EndpointId LAPTOP = sample_endpoint(3);
const crypto::EndpointId DB = sample_endpoint(1);
const crypto::EndpointId WEB = sample_endpoint(7);

struct MapModelTest : ::testing::Test {
  base::ManualClock clock;
  std::vector<proto::Device> devices = {
      device(DB, "db", proto::DeviceKind::Agent),
      device(LAPTOP, "laptop", proto::DeviceKind::Client),
      device(WEB, "web", proto::DeviceKind::Agent, false),
  };
  MapModel model;
  std::vector<proto::Half> halves;
  std::optional<proto::ConnectionMap> map;
  std::optional<proto::NetworkRelays> relays;
  bool admin = true;

  // `own` points at the second device, so a test that replaces `devices` has to keep the laptop in
  // that place. The view is made anew for each rebuild, because the pointer dies when the vector
  // reallocates.
  MapSessionView session() const {
    return MapSessionView{.devices = devices, .own = &devices[1], .admin = admin};
  }
  // Runs the two steps in the order they depend on: the node lists decide which devices are shown,
  // and the model then draws links among those only. An unset map or unset relay settings go in as
  // a null pointer.
  void rebuild(bool online_only = false) {
    const MapSessionView view = session();
    const MapNodeLists lists = build_node_lists(view, online_only);
    rebuild_map_model(model, view, lists,
                      MapSources{.map = map ? &*map : nullptr,
                                 .own_halves = halves,
                                 .relay_settings = relays ? &*relays : nullptr},
                      clock.now());
  }
  // The reference points into model.links, so tests fetch it again after a rebuild instead of
  // holding on to it.
  const MapLink& only_link() const {
    EXPECT_EQ(model.links.size(), 1u);
    return model.links.front();
  }
};

TEST_F(MapModelTest, TheKeyNamesBothEndsAsBytesAndTheConnectionInDecimal) {
  // 255 in the first byte and 9 in the last show that bytes are printed unsigned and from first to
  // last. An end without a device is written as "control", so the whole key reads "[255, 0, 0, ...
  // 0, 9]-control-42".
  crypto::EndpointId::Array bytes{};
  bytes[0] = 255;
  bytes[31] = 9;
  const std::string key =
      map_link_key(crypto::EndpointId(bytes), MapEnd{.device = std::nullopt}, 42);
  EXPECT_TRUE(key.starts_with("[255, 0, 0, "));
  EXPECT_TRUE(key.ends_with(", 0, 9]-control-42"));
  EXPECT_EQ(
      map_link_key(DB, MapEnd{.device = LAPTOP}, 7),
      "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
      "1, 1, 1, 1]-[3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, "
      "3, 3, 3, 3, 3, 3, 3]-7");
}

TEST_F(MapModelTest, AReportedConnectionWithAClosedHalfIsNotDrawn) {
  map = proto::ConnectionMap{};
  proto::Half closed = half_to(DB, 5);
  closed.state = proto::HalfState::Closed;
  // Only b's report is closed, while a's half keeps the state a new Half starts with. One closed
  // half is enough to drop the link.
  map->connections.push_back(proto::MapConnection{.connection = 5,
                                                  .a = LAPTOP,
                                                  .b = {proto::MapDeviceKind::Device{DB}},
                                                  .from_a = kept(half_to(DB, 5)),
                                                  .from_b = kept(closed)});
  rebuild();
  EXPECT_TRUE(model.links.empty());
}

TEST_F(MapModelTest, OwnHalfOfAReportedConnectionGivesOneLocalLinkWithItsWayAndTheLargerTotals) {
  // The control plane's copy is older: relayed, slower, smaller totals on one side.
  proto::Half reported_a = half_to(LAPTOP, 9, {.tx_bytes = 500, .rx_bytes = 9000});
  reported_a.way.value = proto::Way::Relayed{"https://relay.example/?key=secret"};
  reported_a.rtt_ms = 80;
  proto::Half reported_b = half_to(DB, 9, {.tx_bytes = 9500, .rx_bytes = 400});
  reported_b.rtt_ms = 90;
  map = proto::ConnectionMap{};
  map->connections.push_back(proto::MapConnection{.connection = 9,
                                                  .a = DB,
                                                  .b = {proto::MapDeviceKind::Device{LAPTOP}},
                                                  .from_a = kept(reported_a),
                                                  .from_b = kept(reported_b)});
  rebuild();
  {
    const MapLink& link = only_link();
    EXPECT_EQ(link.relay, "https://relay.example/");
    EXPECT_TRUE(link.relayed);
    EXPECT_EQ(link.rtt_ms, 90u);
    // Up is what a sent, reported as 500 by a and as 400 received by b, and the larger one counts.
    // Down is what b sent: 9000 received by a against 9500 sent by b gives 9500.
    EXPECT_EQ(link.up_bytes_total, 500u);
    EXPECT_EQ(link.down_bytes_total, 9500u);
    EXPECT_FALSE(link.local);
  }

  // This device (laptop, the larger id, so end b) now sees it direct at 12 ms.
  proto::Half own = half_to(DB, 9, {.tx_bytes = 10000, .rx_bytes = 700});
  own.rtt_ms = 12;
  halves = {own};
  rebuild();
  const MapLink& link = only_link();
  EXPECT_TRUE(link.local);
  EXPECT_EQ(link.a, DB);
  EXPECT_EQ(link.b.device, LAPTOP);
  EXPECT_EQ(link.rtt_ms, 12u);
  // The own half's direct way replaces the reported one, so the relay address has to go together
  // with the relayed flag.
  EXPECT_FALSE(link.relay.has_value());
  EXPECT_FALSE(link.relayed);
  // Laptop is b: what it received went up from a.
  EXPECT_EQ(link.up_bytes_total, 700u);
  // Each total is the largest known: 700 up against the reported 500 and 400, and 10000 down
  // against the reported 9000 and 9500.
  EXPECT_EQ(link.down_bytes_total, 10000u);
}

TEST_F(MapModelTest, EndsOutsideTheShownSetAndControlLinksFollowTheirSwitch) {
  admin = false; // The member sees neither db (no access) nor web.
  // The laptop really has a half to db here, yet the link is left out because its far end is not
  // among the shown nodes. The control link has no device at its far end, so that test does not
  // remove it.
  halves = {half_to(DB, 1)};
  proto::Half control;
  control.connection = 2;
  control.other.value = proto::MapDeviceKind::Control{};
  halves.push_back(control);
  rebuild();
  ASSERT_EQ(model.links.size(), 1u);
  EXPECT_FALSE(model.links[0].b.device.has_value());
  EXPECT_EQ(model.links[0].a, LAPTOP);

  const MapSessionView view = session();
  // Called directly because rebuild() has no way to pass control_links. With the switch off the
  // control link goes as well, and db is still not shown, so nothing is left.
  rebuild_map_model(model, view, build_node_lists(view, false),
                    MapSources{.own_halves = halves, .control_links = false}, clock.now());
  EXPECT_TRUE(model.links.empty());
}

// Two rebuilds of one own link, the second `gap` after the first, its totals grown by the case.
struct Movement {
  // `grown` is added to the laptop's own traffic. Since the laptop is end b, rx bytes count as up
  // and tx bytes as down.
  std::string name;
  std::chrono::milliseconds gap;
  proto::Traffic grown;
  bool moved;
};

TEST_F(MapModelTest, ALinkMovesWithMoreThan63BytesOrANewPacketAtLeastAFractionOfASecondApart) {
  // The cases sit on both sides of each limit. 64 bytes in one direction count as movement, but 63
  // in each do not, although they add up to 126, so the directions are judged separately. One
  // packet is enough after 400 ms, while 5000 bytes and four packets after 300 ms are not looked
  // at yet.
  const Movement cases[] = {
      {"64 bytes up", 500ms, {.rx_bytes = 64}, true},
      {"64 bytes down", 500ms, {.tx_bytes = 64}, true},
      {"63 bytes each way", 500ms, {.tx_bytes = 63, .rx_bytes = 63}, false},
      {"one packet", 400ms, {.tx_packets = 1}, true},
      {"too soon", 300ms, {.tx_bytes = 5000, .tx_packets = 4}, false},
  };
  for (const Movement& movement : cases) {
    SCOPED_TRACE(movement.name);
    // Every case uses the same connection and so the same link key. Without a fresh model, the
    // sample and activity of the case before would decide this one.
    model = MapModel{};
    halves = {half_to(DB, 3, {.tx_bytes = 1000, .rx_bytes = 1000})};
    rebuild();
    clock.advance(movement.gap);
    proto::Traffic& traffic = halves[0].traffic;
    traffic.tx_bytes += movement.grown.tx_bytes;
    traffic.rx_bytes += movement.grown.rx_bytes;
    traffic.tx_packets += movement.grown.tx_packets;
    rebuild();
    const MapLink& link = only_link();
    EXPECT_EQ(link_is_sending(link, clock.now()), movement.moved);
    EXPECT_EQ(link.last_active.has_value(), movement.moved);
  }
}

TEST_F(MapModelTest, RatesAreTheGrowthOverTheElapsedTimeAndASoonerRebuildKeepsThemAndTheSample) {
  // Laptop (3) > db (1): db is a, so what laptop sent counts down.
  halves = {half_to(DB, 3)};
  rebuild();
  clock.advance(2s);
  // 4000 bytes sent by the laptop over 2 s give 2000 bytes per second down, and 1000 received give
  // 500 up. The packets follow the same swap: tx 3 is down, rx 1 is up.
  halves[0].traffic = {.tx_bytes = 4000, .rx_bytes = 1000, .tx_packets = 3, .rx_packets = 1};
  rebuild();
  {
    const MapLink& link = only_link();
    EXPECT_DOUBLE_EQ(link.down_rate, 2000);
    EXPECT_DOUBLE_EQ(link.up_rate, 500);
    EXPECT_EQ(link.down_packets, 3u);
    EXPECT_EQ(link.up_packets, 1u);
  }
  clock.advance(300ms);
  // This growth comes only 300 ms after the last sample, which is too soon to measure. Rate and
  // sample must both stay: moving the sample to 104000 without a new rate would lose these bytes
  // from the next measurement.
  halves[0].traffic.tx_bytes += 100'000;
  rebuild();
  EXPECT_DOUBLE_EQ(only_link().down_rate, 2000);
  EXPECT_EQ(model.link_samples.begin()->second.down_bytes, 4000u);
  // 0.4 s after the kept sample (0.1 s later) the growth counts over the whole 0.4 s.
  clock.advance(100ms);
  rebuild();
  // The growth is 104000 - 4000 = 100000 bytes over 0.4 s, which is 250000 per second. The
  // comparison allows a small difference because 0.4 has no exact binary form.
  EXPECT_NEAR(only_link().down_rate, 250'000, 0.01);
}

struct Window {
  bool local;
  std::chrono::milliseconds after;
  bool sending;
};

// A local link keeps its sending state for 6 s after its last movement, and a link known only from
// reports for 65 s. Both limits are inclusive: 6000 ms still counts and 6001 ms does not.
TEST_F(MapModelTest, AnIdleLinkStaysSendingForItsWindowAfterItLastMoved) {
  const Window cases[] = {
      {true, 6000ms, true},
      {true, 6001ms, false},
      {false, 65000ms, true},
      {false, 65001ms, false},
  };
  for (const Window& window : cases) {
    SCOPED_TRACE(::testing::Message() << window.local << " " << window.after.count());
    MapLink link;
    link.local = window.local;
    // The window alone is not enough: a link with neither a rate nor a packet is not sending even
    // at the moment of its last_active, as the `idle` link below shows.
    link.up_packets = 1;
    link.last_active = clock.now();
    EXPECT_EQ(link_is_sending(link, clock.now() + window.after), window.sending);
  }
  MapLink idle;
  idle.last_active = clock.now();
  EXPECT_FALSE(link_is_sending(idle, clock.now())) << "no rate and no packet";
}

TEST_F(MapModelTest, AStoppedLinkKeepsItsRatesUntilItsWindowPassedThenFallsToZero) {
  halves = {half_to(DB, 3)};
  rebuild();
  clock.advance(1s);
  halves[0].traffic.tx_bytes = 10'000;
  rebuild();
  // Nothing grows from here on. Measured plainly the rate would be 0 at once, but at 5 s after the
  // move the 10000 bytes per second are still held. At 7 s the 6 s window is over, and the rates
  // and last_active are cleared together.
  clock.advance(5s);
  rebuild();
  EXPECT_DOUBLE_EQ(only_link().down_rate, 10'000) << "within 6 s of its move";
  clock.advance(2s);
  rebuild();
  EXPECT_EQ(only_link().down_rate, 0);
  EXPECT_FALSE(only_link().last_active.has_value());
}

TEST_F(MapModelTest, CachesOfALinkGoneForMoreThan65SecondsAreDropped) {
  halves = {half_to(DB, 3), half_to(DB, 4)};
  rebuild();
  // Connection 4 disappears while connection 3 is seen in each rebuild. The entry of 4 is kept at
  // exactly 65 s and dropped at 66 s, so the rebuild at 65 s must not renew the entry of a link it
  // does not see.
  halves.pop_back();
  clock.advance(65s);
  rebuild();
  EXPECT_EQ(model.link_samples.size(), 2u) << "65 s unseen still kept";
  clock.advance(1s);
  rebuild();
  EXPECT_EQ(model.link_samples.size(), 1u);
  EXPECT_EQ(model.link_activity.size(), 1u);
  EXPECT_TRUE(model.link_samples.contains(model.links[0].key));
}

// The placeholder is told apart by its empty address and carries neither the own nor the fallback
// mark.
TEST_F(MapModelTest, WithoutRelaysTheMiddleColumnHoldsOnlyThePlaceholder) {
  rebuild();
  ASSERT_EQ(model.relays.size(), 1u);
  EXPECT_EQ(model.relays[0].address, "");
  EXPECT_EQ(model.relays[0].name, "Encrypted Relays");
  EXPECT_FALSE(model.relays[0].own);
  EXPECT_FALSE(model.relays[0].fallback);
}

TEST_F(MapModelTest, OwnRelaysComeFirstThenByNameWithHomeRelaysCountedAndFallbacksMarked) {
  map = proto::ConnectionMap{};
  map->devices = {
      proto::MapDevice{.id = DB, .relays = {"https://b/", "https://z"}},
      proto::MapDevice{.id = LAPTOP, .relays = {"https://a//"}},
      proto::MapDevice{.id = sample_endpoint(99), .relays = {"https://unshown"}},
  };
  relays = proto::NetworkRelays{.relays = {"https://z"}, .fallback = true};
  rebuild();
  ASSERT_EQ(model.relays.size(), 3u);
  // z comes first because it is the network's own relay, ahead of a and b, which are sorted by
  // name. Names lose scheme and trailing slashes, while home_relay_of keeps the address as
  // reported.
  EXPECT_EQ(model.relays[0].name, "z");
  EXPECT_TRUE(model.relays[0].own);
  EXPECT_EQ(model.relays[0].homed, 0u);
  EXPECT_EQ(model.relays[1].name, "a");
  EXPECT_EQ(model.relays[1].homed, 1u);
  EXPECT_TRUE(model.relays[1].fallback);
  EXPECT_EQ(model.relays[2].name, "b");
  EXPECT_EQ(model.home_relay_of.at(DB), "https://b/");
  EXPECT_EQ(model.home_relay_of.at(LAPTOP), "https://a//");
  EXPECT_EQ(model.home_relay_of.size(), 2u);

  // The fallback mark needs both a relay that is not the network's own and a network that allows
  // fallback. With the setting off the relay is still listed, only unmarked.
  relays->fallback = false;
  rebuild();
  EXPECT_FALSE(model.relays[1].fallback);
}

TEST(RelayDisplayName, DropsTheWebSchemeAndTrailingSlashesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example//", "relay.example"},
      {"http://relay.example/", "relay.example"},
      {"quic://relay.example/", "quic://relay.example"},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& [url, name] : cases) {
    EXPECT_EQ(relay_display_name(url), name) << url;
  }
}

TEST_F(MapModelTest, AMemberSeesAMachineWithAccessOrAnAllowedPortAndNoOtherClientThanItself) {
  const crypto::EndpointId with_ports = key_id();
  const crypto::EndpointId without_ports = key_id();
  // The laptop stays second because the view below takes devices[1] as its own. "flagged" is
  // fourth, which is why the access flag is set on devices[3].
  devices = {
      device(with_ports, "ports", proto::DeviceKind::Agent),
      device(LAPTOP, "laptop", proto::DeviceKind::Client),
      device(without_ports, "none", proto::DeviceKind::Agent),
      device(DB, "flagged", proto::DeviceKind::Agent),
      device(sample_endpoint(50), "phone", proto::DeviceKind::Client),
  };
  devices[3].access = "shell";
  // An entry with an empty port list grants nothing, so "none" stays hidden just as if it had no
  // entry.
  const std::vector<proto::PortGrant> grants = {
      {.device = with_ports, .ports = {{22, 22}}},
      {.device = without_ports, .ports = {}},
  };
  MapSessionView view{.devices = devices, .own = &devices[1], .allowed_ports = &grants};
  const MapNodeLists lists = build_node_lists(view, false);
  std::vector<std::string> machines;
  for (const proto::Device* machine : lists.machines) {
    machines.push_back(machine->name);
  }
  EXPECT_EQ(machines, (std::vector<std::string>{"ports", "flagged"}));
  ASSERT_EQ(lists.devices.size(), 1u);
  EXPECT_EQ(lists.devices[0]->name, "laptop");

  // A null pointer means the allowed ports are not known yet. A machine that is visible only
  // through its ports is then hidden, while one with the access flag is still seen.
  view.allowed_ports = nullptr;
  EXPECT_FALSE(member_may_see_machine(view, devices[0])) << "no ports published yet";
  EXPECT_TRUE(member_may_see_machine(view, devices[3]));
  devices[3].access.reset();
  EXPECT_FALSE(member_may_see_machine(view, devices[3])) << "neither the flag nor ports";
}

TEST_F(MapModelTest, OnlineOnlyLeavesOfflineNodesOut) {
  const MapSessionView view = session();
  EXPECT_EQ(build_node_lists(view, false).machines.size(), 2u);
  // Web is the one offline device. It has to leave the set of shown ids as well as the machine
  // list.
  const MapNodeLists online = build_node_lists(view, true);
  ASSERT_EQ(online.machines.size(), 1u);
  EXPECT_EQ(online.machines[0]->name, "db");
  EXPECT_FALSE(online.shown.contains(WEB));
}

} // namespace
} // namespace quorvel::desktop::map_model_test
