/*
 * Checks how the rules a keeper holds limit what the control plane sends, and two questions asked
 * of those rules: the ports between this device and its peers, and whether work on the rules is
 * waiting. keeper_holding() puts a RulesKeeper into the wanted state directly through
 * change_state(), with no file or connection involved. The gate has three outcomes: what was
 * received passes when nothing points to signed rules, is emptied when rules are expected but not
 * usable, and is replaced by what the rules give once they are held.
 */
#include "quorvel/mesh/rules/access/rules_views.h"

#include "access_fixture.h"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace quorvel::mesh {
namespace {

using namespace testing;

// One thread shared by the keepers of this file. A thread_pool cannot be copied, so it is static
// and outlives the keepers, which are local to their tests.
boost::asio::thread_pool& views_file_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

// Makes a keeper for the phone, with 0xc0 as the control plane's id, and applies the change before
// anyone else can see it.
std::unique_ptr<RulesKeeper> keeper_holding(const std::function<void(KeeperState&)>& change) {
  auto keeper = std::make_unique<RulesKeeper>(PERSON_PHONE, id_of(0xc0), views_file_pool());
  keeper->change_state(change);
  return keeper;
}

// Offers "cam" on all ports, a machine that the fixture's rules do not give the phone. Whatever
// slips past the gate is therefore visible in the result.
proto::PeerMap view_from_control() {
  proto::PeerMap view;
  view.label = "from-control";
  view.me = {PERSON_PHONE, "phone", std::nullopt, {}, false};
  view.peers = {{CAM_MACHINE, "cam", std::nullopt, {{1, 65535}}, false}};
  return view;
}

// A ticket's anchor or a load problem means that signed rules exist, so the view must close
// instead of falling back to the control plane's word. With rules held, the peers are "nas" and
// "exit" and the received "cam" is gone.
TEST(GateViewByRules, TakesTheControlPlanesViewOnlyAsFarAsTheRulesGo) {
  const auto known = std::make_shared<const Known>(known_rules(access_network()));
  const std::vector<proto::PortGrant> received{{CAM_MACHINE, {{1, 65535}}}};
  // Has no entry for "exit": the phone may leave through it, which lists it as a peer, but no port
  // is granted on it.
  const std::vector<proto::PortGrant> from_rules{{NAS_MACHINE, {{22, 22}}}};
  struct Case {
    const char* name;
    std::function<void(KeeperState&)> state;
    std::vector<std::string> peers;
    std::vector<proto::PortGrant> ports;
  };
  const Case cases[] = {
      {"no signed rules", [](KeeperState&) {}, {"cam"}, received},
      {"a ticket's version before the rules arrive",
       [](KeeperState& s) { s.ticket_anchor = TicketAnchor{3, {}}; },
       {},
       {}},
      {"saved rules that cannot be used",
       [](KeeperState& s) { s.load_problem = "damaged"; },
       {},
       {}},
      {"the rules held", [&](KeeperState& s) { s.known = known; }, {"nas", "exit"}, from_rules},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keeper for each case, so that no state set by one row reaches the next.
    const std::unique_ptr<RulesKeeper> keeper = keeper_holding(c.state);
    const proto::PeerMap view =
        gate_view_by_rules(*keeper, view_from_control(), PERSON_PHONE, RULES_NOW);
    std::vector<std::string> peers;
    for (const proto::Peer& peer : view.peers) {
      peers.push_back(peer.name);
    }
    EXPECT_EQ(peers, c.peers);
    EXPECT_EQ(gate_ports_by_rules(*keeper, received, PERSON_PHONE, RULES_NOW), c.ports);
  }
  // Without the rules every other field of the view stays as received.
  const proto::PeerMap emptied =
      gate_view_by_rules(*keeper_holding([](KeeperState& s) { s.load_problem = "damaged"; }),
                         view_from_control(), PERSON_PHONE, RULES_NOW);
  EXPECT_EQ(emptied.label, "from-control");
  EXPECT_EQ(emptied.me, view_from_control().me);
}

// Ports from several rules join in one entry per peer, as 22 and 443 do for "nas". The rule from
// everyone to everyone works between a client and a machine but not between two machines: "cam"
// lists the laptop and the phone, not "nas". The nameless machine has an entry here although peer
// maps leave it out.
TEST(PortsBetweenThisDeviceAndPeers, ListsOnlyPeersWithPortsBetweenThem) {
  Document document = access_network();
  // Rules between people's devices and towards everyone give the people nothing among them.
  document.ports.push_back({8, {any_side(), any_side(), {{443, 443}}}});
  const Known known = known_rules(document);
  struct Case {
    const char* name;
    EndpointId me;
    std::vector<proto::PortGrant> want;
  };
  const Case cases[] = {
      {"a person's client",
       PERSON_PHONE,
       {{NAS_MACHINE, {{22, 22}, {443, 443}}},
        {CAM_MACHINE, {{443, 443}}},
        {NAMELESS_MACHINE, {{443, 443}}},
        {EXIT_MACHINE, {{443, 443}}}}},
      {"a machine", CAM_MACHINE, {{ADMIN_LAPTOP, {{443, 443}}}, {PERSON_PHONE, {{443, 443}}}}},
      {"an expired client", EXPIRED_TABLET, {}},
      {"no member", NO_MEMBER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ports_between_this_device_and_peers(known, c.me, RULES_NOW), c.want);
  }
}

// A binding counts as work when its device is a member without a key in the list and this device's
// own key is listed. "cam" meets this; "nas" already has a key, and NO_MEMBER is no member.
TEST(RulesWorkPending, AsksForTheKeysOfMembersTheKeyListLacks) {
  Document keyed = access_network();
  keyed.pq = PostQuantum{};
  keyed.pq->keys = {{PERSON_PHONE, {}}, {NAS_MACHINE, {}}};
  Document without_me = keyed;
  // Differs from keyed just in the missing own key, which alone turns the answer for "cam" from
  // true to false.
  without_me.pq->keys = {{NAS_MACHINE, {}}};
  const auto binding_for = [](const EndpointId& id) {
    proto::Binding binding;
    binding.device = id;
    return binding;
  };
  const auto bindings = [&](std::vector<proto::Binding> list, bool sealing) {
    // Copies its captures, though keeper_holding() runs the change before it returns.
    return keeper_holding([=](KeeperState& s) {
      s.bindings = std::make_shared<const std::vector<proto::Binding>>(list);
      s.sealing = sealing;
    });
  };
  EXPECT_TRUE(
      rules_work_pending(*bindings({binding_for(CAM_MACHINE)}, false), keyed, PERSON_PHONE));
  EXPECT_FALSE(
      rules_work_pending(*bindings({binding_for(NAS_MACHINE)}, false), keyed, PERSON_PHONE));
  EXPECT_FALSE(rules_work_pending(*bindings({binding_for(NO_MEMBER)}, false), keyed, PERSON_PHONE));
  EXPECT_FALSE(
      rules_work_pending(*bindings({binding_for(CAM_MACHINE)}, false), without_me, PERSON_PHONE));
  // A sealing in progress is work by itself, with no binding and without the key list set above.
  EXPECT_TRUE(rules_work_pending(*bindings({}, true), access_network(), PERSON_PHONE));
  EXPECT_FALSE(rules_work_pending(*bindings({binding_for(CAM_MACHINE)}, false), access_network(),
                                  PERSON_PHONE));
}

} // namespace
} // namespace quorvel::mesh
