/*
 * Drives the control plane's port rule, peer map, DNS settings and subnet services with requests
 * from an admin's computer, a member's device and machines, and checks the answers, the watch
 * streams and the control records left in the database. Tests enrol their devices first, open a
 * watch and take its first reply, then make a change and read the next reply as that change's
 * effect. Replies on a watch are read in order, so one left unread would be taken for a later one.
 * Time in the control plane moves when a test advances clock_, and several tests first wait until
 * the service has registered its wait there.
 */
#include "network_services_fixture.h"

#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/networks/dns_server.h"
#include "quorvel/control/networks/network_server.h"
#include "quorvel/control/networks/subnet_server.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/request_connection.h"

#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control::testing {
namespace {

namespace asio = boost::asio;
using proto::ControlErrorCode;

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
proto::NetworkRequest add_rule_to_box() {
  // The ranges are unsorted, and two overlap: {8000, 8100} and {8050, 8200} come back as
  // 8000-8200. {22, 22} moves to the front and {0, 5} does not appear in the stored rule, which
  // leaves {{22, 22}, {8000, 8200}}.
  proto::PortRuleSpec spec{proto::Selector{proto::Selector::Any{}},
                           proto::Selector{proto::Selector::Device{"box"}},
                           {{8000, 8100}, {8050, 8200}, {22, 22}, {0, 5}}};
  return proto::NetworkRequest{proto::NetworkRequest::AddPortRule{spec}};
}

// A rule for port 443 from every device to `machine`.
proto::NetworkRequest open_port_to(std::string machine) {
  proto::PortRuleSpec spec{proto::Selector{proto::Selector::Any{}},
                           proto::Selector{proto::Selector::Device{std::move(machine)}},
                           {{443, 443}}};
  return proto::NetworkRequest{proto::NetworkRequest::AddPortRule{std::move(spec)}};
}

// The names of the peers of a view; none when the reply is no view.
std::optional<std::vector<std::string>>
peer_names(const std::optional<proto::PeerMapReply>& reply) {
  // An absent reply and a reply with another alternative, such as a refusal, both give a null
  // pointer here, so one check covers them. A view without peers is different: it gives an empty
  // list, not nullopt.
  const auto* map = reply ? std::get_if<proto::PeerMapReply::Map>(&reply->value) : nullptr;
  if (map == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const proto::Peer& peer : map->map.peers) {
    names.push_back(peer.name);
  }
  // Sorting makes the comparison independent of the order of peers in the reply. The expected
  // lists must therefore be written in alphabetical order.
  std::sort(names.begin(), names.end());
  return names;
}

// Made outside the coroutines, whose string literals in braces g++ 12 cannot take.
std::vector<std::string> office_people() {
  return {"ada-laptop", "bob-phone"};
}
// What the admin sees once a test has enrolled "db" beside the office's own devices; in the order
// peer_names() gives.
std::vector<std::string> all_but_the_admin() {
  return {"bob-phone", "box", "db"};
}

// `revision` is the one the writer claims to have read, not the one it wants to create: 0 for the
// first write, 1 for the next.
proto::DnsRequest set_servers(std::uint64_t revision, std::string_view server) {
  proto::DnsSettings settings;
  settings.servers.push_back(
      proto::DnsServer{proto::DnsServer::Plain{base::SocketAddress::parse(server).value()}});
  return proto::DnsRequest{proto::DnsRequest::Set{revision, std::move(settings)}};
}

// The length is not checked against the address here, which lets too_long_offers() build a /33 or
// /255 for IPv4.
proto::Subnet subnet(std::string_view address, std::uint8_t length) {
  return proto::Subnet{base::IpAddress::parse(address).value(), length};
}

proto::SubnetRequest offer(std::vector<proto::Subnet> subnets) {
  return proto::SubnetRequest{proto::SubnetRequest::Offer{std::move(subnets)}};
}

// The expected side of comparisons with refusal_in(). Code and whole text must match, so rewording
// a message in the services fails these tests too.
proto::ControlError error(ControlErrorCode code, std::string_view text) {
  return proto::ControlError{code, std::string(text)};
}

// Looks for `kind` anywhere in the message, so the rest of the wording may vary. No refusal at all
// gives false, and the order of the conditions keeps an empty optional from being read.
bool names_kind(const std::optional<proto::ControlError>& refusal, std::string_view kind) {
  return refusal && refusal->code == ControlErrorCode::UnsupportedVersion &&
         refusal->message.find(kind) != std::string::npos;
}

// Adds the three devices shared by the tests below. Endpoints come from a coroutine, which a
// constructor cannot await, so they are optionals that a test fills with enrol_office() before it
// uses them.
class RequestServicesTest : public NetworkServicesTest {
protected:
  // "ada-laptop", an admin's computer; "bob-phone", a member's; "box", a machine.
  asio::awaitable<void> enrol_office() {
    admin_.emplace(co_await client());
    member_.emplace(co_await client());
    box_.emplace(co_await client());
    // The role is set by device id after the enrolment. "box" is enrolled without the "client"
    // argument, and the services treat it as a machine.
    enrol(*admin_, "ada-laptop", "client");
    set(admin_->id(), "role = 'admin'");
    enrol(*member_, "bob-phone", "client");
    enrol(*box_, "box");
  }

  // Empty until enrol_office() has run; dereferencing one earlier is undefined behaviour.
  std::optional<transport::Endpoint> admin_;
  std::optional<transport::Endpoint> member_;
  std::optional<transport::Endpoint> box_;
};

// Sends bare bytes, because the typed requests cannot express an unknown kind, a malformed field
// or surplus bytes. The first byte of a network frame selects the kind: here 1 is ListPortRules, 4
// is WatchMap and 7 is not known.
TEST_F(RequestServicesTest, RequestFramesAreReadUpToTheServiceLimitAndOtherVersionsRefused) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    // A kind this version does not know is named by its number.
    const base::Bytes unknown_kind = {7};
    std::optional<base::Bytes> unknown =
        co_await raw_answer(*box_, proto::NETWORK_PROTOCOL, unknown_kind);
    // GoogleTest's own ASSERT macros leave with a plain return, which a coroutine may not contain,
    // so the checks that guard a later dereference use CO_ASSERT_TRUE.
    CO_ASSERT_TRUE(unknown);
    auto unknown_reply = proto::decode<proto::PortRulesReply>(*unknown);
    EXPECT_TRUE(names_kind(refusal_in(std::optional(unknown_reply.value())),
                           "#7 (unknown to this version)"));

    // A known kind with a field that does not read is refused in its own answer type.
    const base::Bytes serving_two = {4, 2};
    // The 2 stands where WatchMap carries its serving flag, which is a bool. The kind is still
    // recognised, so the refusal must decode as PeerMapReply, while the unknown kind above was
    // answered as PortRulesReply.
    std::optional<base::Bytes> bad_map =
        co_await raw_answer(*box_, proto::NETWORK_PROTOCOL, serving_two);
    CO_ASSERT_TRUE(bad_map);
    auto map_reply = proto::decode<proto::PeerMapReply>(*bad_map);
    CO_ASSERT_TRUE(map_reply);
    EXPECT_TRUE(names_kind(refusal_in(std::optional(*map_reply)), "WatchMap"));

    // The largest frame is read (a ListPortRules, which a machine may not ask); one byte more
    // is not answered.
    base::Bytes largest(NETWORK_FRAME_LIMIT, 0);
    // Only the first byte matters to ListPortRules; the zeros after it fill the frame up to the
    // limit. Being refused as a machine proves that the frame was read and understood, not merely
    // accepted by length.
    largest[0] = 1;
    std::optional<base::Bytes> read = co_await raw_answer(*box_, proto::NETWORK_PROTOCOL, largest);
    CO_ASSERT_TRUE(read);
    EXPECT_EQ(refusal_in(std::optional(proto::decode<proto::PortRulesReply>(*read).value())),
              error(ControlErrorCode::Forbidden, MACHINES_CANNOT_READ_RULES));
    // The frame is now NETWORK_FRAME_LIMIT + 1 bytes long. No answer comes back at all, not even a
    // refusal.
    largest.push_back(0);
    EXPECT_FALSE(co_await raw_answer(*box_, proto::NETWORK_PROTOCOL, largest));

    // The DNS service has a limit of its own. What it answers to this frame is left open; the test
    // needs an answer at the limit and none one byte above it.
    base::Bytes dns(DNS_FRAME_LIMIT, 0);
    EXPECT_TRUE(co_await raw_answer(*box_, proto::DNS_SETTINGS_PROTOCOL, dns));
    dns.push_back(0);
    EXPECT_FALSE(co_await raw_answer(*box_, proto::DNS_SETTINGS_PROTOCOL, dns));
  });
}

// The stranger is never enrolled, so both the limit on connections and the idle wait hold for
// endpoints the control plane does not know.
TEST_F(RequestServicesTest, SurplusConnectionsAreRefusedAndIdleOnesClosed) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    std::vector<transport::Connection> open;
    // No request is sent on these four. The handles are kept so that their close reasons can be
    // read after the clock has moved.
    for (int i = 0; i < 4; ++i) {
      auto connection = co_await connect(stranger, proto::SUBNET_PROTOCOL);
      CO_ASSERT_TRUE(connection);
      open.push_back(*connection);
    }
    // Each idle connection puts one wait on the test clock. All four must be there before the
    // clock moves, or a wait registered late would count from a later moment and miss its end
    // below.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 4; }));
    // Uses another protocol than the first four, which shows that the limit counts an endpoint's
    // connections across protocols. The connect itself succeeds; the refusal arrives as a close
    // with its own code and reason.
    auto fifth = co_await connect(stranger, proto::NETWORK_PROTOCOL);
    CO_ASSERT_TRUE(fifth);
    EXPECT_TRUE(co_await fifth->closed());
    EXPECT_TRUE(closed_with(*fifth, TOO_MANY_CONNECTIONS_CODE, TOO_MANY_CONNECTIONS));

    // The wait is crossed in two steps: one second short of REQUEST_WAIT nothing may be closed,
    // and the last second then reaches it exactly. settle() lets the service run in between, so
    // that a close that came too early would be noticed.
    clock_.advance(REQUEST_WAIT - std::chrono::seconds(1));
    co_await settle();
    EXPECT_FALSE(open.front().close_reason());
    clock_.advance(std::chrono::seconds(1));
    for (transport::Connection& connection : open) {
      EXPECT_TRUE(co_await connection.closed());
      EXPECT_TRUE(closed_with(connection, IDLE_CODE, IDLE_REASON));
    }
  });
}

// Opens the machine's watch before any rule exists and takes its empty first reply, so that the
// following replies can be put down to the rule being added and removed.
TEST_F(RequestServicesTest, AdminsChangeRulesForPortsAndMachinesWatchTheirGrants) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    proto::NetworkRequest watch{proto::NetworkRequest::Watch{}};
    // The request named `watch` hides the fixture's method of the same name, hence `this->`.
    std::optional<OpenWatch> grants = co_await this->watch(*box_, proto::NETWORK_PROTOCOL, watch);
    CO_ASSERT_TRUE(grants);
    auto first = co_await next<proto::PortsReply>(*grants);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, (proto::PortsReply{proto::PortsReply::Ports{}}));

    proto::NetworkRequest add = add_rule_to_box();
    auto by_member = co_await answer<proto::PortRulesReply>(*member_, proto::NETWORK_PROTOCOL, add);
    EXPECT_EQ(refusal_in(by_member), error(ControlErrorCode::Forbidden, proto::ONLY_ADMIN_DEVICES));
    proto::NetworkRequest list{proto::NetworkRequest::ListPortRules{}};
    auto by_machine = co_await answer<proto::PortRulesReply>(*box_, proto::NETWORK_PROTOCOL, list);
    EXPECT_EQ(refusal_in(by_machine),
              error(ControlErrorCode::Forbidden, MACHINES_CANNOT_READ_RULES));
    // Neither the member's refused rule nor the machine's refused listing may leave a control
    // record.
    EXPECT_TRUE(control_records(db_).empty());

    // The very request that the member was refused, so the sender's role alone makes the
    // difference.
    auto added = co_await answer<proto::PortRulesReply>(*admin_, proto::NETWORK_PROTOCOL, add);
    CO_ASSERT_TRUE(added);
    const auto* rule = std::get_if<proto::PortRulesReply::PortRuleAdded>(&added->value);
    CO_ASSERT_TRUE(rule != nullptr);
    const proto::PortRanges canonical = {{22, 22}, {8000, 8200}};
    EXPECT_EQ(rule->rule.spec.ports, canonical);
    // A range of one port is written as that port, so {22, 22} becomes "22", and the selector for
    // any device becomes "*".
    const std::string text =
        fmt::format("added rule #{}: * -> box: ports 22,8000-8200", rule->rule.id);
    EXPECT_EQ(control_records(db_), std::vector<std::string>{text});

    // Both people's devices reach the machine now.
    auto after_add = co_await next<proto::PortsReply>(*grants);
    CO_ASSERT_TRUE(after_add);
    const auto* ports = std::get_if<proto::PortsReply::Ports>(&after_add->value);
    CO_ASSERT_TRUE(ports != nullptr);
    // The rule is open to any device, yet the machine itself gets no grant: the two are the
    // admin's and the member's devices.
    CO_ASSERT_TRUE(ports->grants.size() == 2u);
    // The order of the grants is not part of what is checked, so either id is accepted in either
    // place.
    for (const proto::PortGrant& grant : ports->grants) {
      EXPECT_TRUE(grant.device == admin_->id() || grant.device == member_->id());
      EXPECT_EQ(grant.ports, canonical);
    }

    // A change of another network wakes no answer; nothing is sent again unchanged.
    announce_network_change(*control_->live(), HOME);
    // This one does concern the watcher's network and has its grants worked out again, but they
    // equal the last ones sent.
    announce_network_change(*control_->live(), OFFICE);
    EXPECT_FALSE(co_await next<proto::PortsReply>(*grants, std::chrono::milliseconds(300)));

    // `rule` points into `added`, so `added` must stay untouched until the last use of `rule`
    // below. The answer to the removal goes into a variable of its own for that reason.
    proto::NetworkRequest remove{proto::NetworkRequest::RemovePortRule{rule->rule.id}};
    auto removed = co_await answer<proto::PortRulesReply>(*admin_, proto::NETWORK_PROTOCOL, remove);
    CO_ASSERT_TRUE(removed);
    EXPECT_TRUE(std::holds_alternative<proto::PortRulesReply::PortRuleRemoved>(removed->value));
    EXPECT_EQ(control_records(db_).back(),
              fmt::format("removed rule #{}: * -> box: ports 22,8000-8200", rule->rule.id));
    auto after_remove = co_await next<proto::PortsReply>(*grants);
    EXPECT_EQ(after_remove, (proto::PortsReply{proto::PortsReply::Ports{}}));
  });
}

// Two watches of one network act on each other here: the machine starting to serve changes the
// admin's view, and removing the machine ends its own watch.
TEST_F(RequestServicesTest, ViewsShowServingMachinesAndARemovedWatcherIsRefusedOnce) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    // The flag of WatchMap says whether the watcher serves. With false the device shows up with
    // `service` unset, with true it counts as serving for as long as its watch lasts.
    proto::NetworkRequest looking{proto::NetworkRequest::WatchMap{false}};
    std::optional<OpenWatch> admin_view =
        co_await this->watch(*admin_, proto::NETWORK_PROTOCOL, looking);
    CO_ASSERT_TRUE(admin_view);
    auto first = co_await next<proto::PeerMapReply>(*admin_view);
    CO_ASSERT_TRUE(first);
    const auto* map = std::get_if<proto::PeerMapReply::Map>(&first->value);
    CO_ASSERT_TRUE(map != nullptr);
    EXPECT_EQ(map->map.me.id, admin_->id());
    EXPECT_EQ(map->map.label, "office");
    // An admin's computer sees every other device, without ports.
    CO_ASSERT_TRUE(map->map.peers.size() == 2u);
    for (const proto::Peer& peer : map->map.peers) {
      EXPECT_TRUE(peer.ports.empty());
      EXPECT_FALSE(peer.service);
    }

    proto::NetworkRequest serving{proto::NetworkRequest::WatchMap{true}};
    std::optional<OpenWatch> box_view =
        co_await this->watch(*box_, proto::NETWORK_PROTOCOL, serving);
    CO_ASSERT_TRUE(box_view);
    auto box_first = co_await next<proto::PeerMapReply>(*box_view);
    CO_ASSERT_TRUE(box_first);
    const auto* box_map = std::get_if<proto::PeerMapReply::Map>(&box_first->value);
    CO_ASSERT_TRUE(box_map != nullptr);
    // No rule for ports lets anybody reach the machine.
    EXPECT_TRUE(box_map->map.peers.empty());

    // The test announces nothing before this reply. Opening the machine's serving watch is enough
    // to send the admin a second view.
    auto serving_now = co_await next<proto::PeerMapReply>(*admin_view);
    CO_ASSERT_TRUE(serving_now);
    // A refusal here would make std::get throw. `peers` refers into `serving_now`, which has to
    // outlive it.
    const auto& peers = std::get<proto::PeerMapReply::Map>(serving_now->value).map.peers;
    auto box_peer = std::find_if(peers.begin(), peers.end(),
                                 [&](const proto::Peer& peer) { return peer.id == box_->id(); });
    CO_ASSERT_TRUE(box_peer != peers.end());
    EXPECT_TRUE(box_peer->service);

    // The row must be gone before the announcement, because the announcement makes the watches
    // look again. In the other order the machine could still be found enrolled and get no refusal.
    remove_device(box_->id());
    announce_network_change(*control_->live(), OFFICE);
    auto gone = co_await next<proto::PeerMapReply>(*box_view);
    EXPECT_EQ(refusal_in(gone), error(ControlErrorCode::NotEnrolled, NOT_ENROLLED_TEXT));
    // The stream must end right after the refusal, with no second refusal and no further view.
    EXPECT_TRUE(co_await ended(*box_view));
    // The watch gives the refusal a moment to reach the device, then ends and stops counting.
    clock_.advance(STREAM_FINISH_WAIT);
    // The watch finishes in its own time after the clock has moved, so the state is polled rather
    // than read once.
    EXPECT_TRUE(
        co_await eventually([&] { return !control_->live()->serving.is_online(box_->id()); }));
  });
}

TEST_F(RequestServicesTest, AChangeReachesOnlyTheViewsItChangesAndOutlivesTheFirstWatcher) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    transport::Endpoint db = co_await client();
    enrol(db, "db");
    using Names = std::vector<std::string>;
    proto::NetworkRequest looking{proto::NetworkRequest::WatchMap{false}};
    // The box watches first, so that the network's views are made for it before the others.
    std::optional<OpenWatch> box_view =
        co_await this->watch(*box_, proto::NETWORK_PROTOCOL, looking);
    CO_ASSERT_TRUE(box_view);
    // An empty Names differs from nullopt: the machine must get a view, and that view must have no
    // peers.
    EXPECT_EQ(peer_names(co_await next<proto::PeerMapReply>(*box_view)), Names{});
    std::optional<OpenWatch> db_view = co_await this->watch(db, proto::NETWORK_PROTOCOL, looking);
    CO_ASSERT_TRUE(db_view);
    EXPECT_EQ(peer_names(co_await next<proto::PeerMapReply>(*db_view)), Names{});
    std::optional<OpenWatch> admin_view =
        co_await this->watch(*admin_, proto::NETWORK_PROTOCOL, looking);
    CO_ASSERT_TRUE(admin_view);
    EXPECT_EQ(peer_names(co_await next<proto::PeerMapReply>(*admin_view)), all_but_the_admin());

    // Calls the handler directly with the admin's id instead of going through a connection. The
    // watches are still woken, so the handler itself announces the change.
    NetworkServiceParts parts = network_service_parts(*control_);
    const std::string box = "box";
    proto::NetworkRequest to_box = open_port_to(box);
    proto::PortRulesReply added = co_await handle_port_rule_request(parts, admin_->id(), to_box);
    CO_ASSERT_TRUE(std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added.value));
    // The rule is from any device, but "db" is a machine and does not appear among those that
    // reach the box.
    EXPECT_EQ(peer_names(co_await next<proto::PeerMapReply>(*box_view)), office_people());
    // Only the arrival of a new view is checked. It has to be taken here, or the last line of the
    // test would read this one instead of the view for the rule to "db".
    EXPECT_TRUE(co_await next<proto::PeerMapReply>(*admin_view));
    // Nothing reaches the db that it did not see before.
    EXPECT_FALSE(co_await next<proto::PeerMapReply>(*db_view, std::chrono::milliseconds(300)));

    // The box goes; the views of the others go on.
    box_view->connection.close(0, "done");
    const std::string db_name = "db";
    proto::NetworkRequest to_db = open_port_to(db_name);
    added = co_await handle_port_rule_request(parts, admin_->id(), to_db);
    CO_ASSERT_TRUE(std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added.value));
    // The box's watch was the first of this network. That the db still gets its view after the box
    // has closed shows that the shared work does not depend on that first watcher.
    EXPECT_EQ(peer_names(co_await next<proto::PeerMapReply>(*db_view)), office_people());
    EXPECT_TRUE(co_await next<proto::PeerMapReply>(*admin_view));
  });
}

// Rules for ports from every device to `machine`: the `index`th opens PORTS_PER_RULE ports apart
// from each other, so that each makes every view of the machine longer.
constexpr std::uint16_t PORTS_PER_RULE = 40;
proto::NetworkRequest open_ports_to(std::string machine, std::uint16_t index) {
  proto::PortRanges ports;
  for (std::uint16_t i = 0; i < PORTS_PER_RULE; ++i) {
    // Index 0 gives 1000, 1002, up to 1078 and index 1 starts at 1080; the highest port in use,
    // for index 7, is 1638. The step of 2 leaves a free port between neighbours, so the ranges
    // cannot be merged and each counts in the length of a view.
    const auto port = static_cast<std::uint16_t>(1000 + 2 * (index * PORTS_PER_RULE + i));
    ports.push_back({port, port});
  }
  proto::PortRuleSpec spec{proto::Selector{proto::Selector::Any{}},
                           proto::Selector{proto::Selector::Device{std::move(machine)}},
                           std::move(ports)};
  return proto::NetworkRequest{proto::NetworkRequest::AddPortRule{std::move(spec)}};
}

// How many port ranges the peers of a view reach its device on; none when the reply is no view.
std::optional<std::size_t> ranges_in(const std::optional<proto::PeerMapReply>& reply) {
  const auto* map = reply ? std::get_if<proto::PeerMapReply::Map>(&reply->value) : nullptr;
  if (map == nullptr) {
    return std::nullopt;
  }
  // The same rule is counted once for each peer it lets in: one rule of 40 ports for two people's
  // devices gives 80.
  std::size_t ranges = 0;
  for (const proto::Peer& peer : map->map.peers) {
    ranges += peer.ports.size();
  }
  return ranges;
}

// Views of a machine much longer than what its stream holds in the control plane and the machine
// takes without reading: the control plane's stream buffer and the machine's credit.
constexpr std::size_t SMALL_SEND_BUFFER = 2000;
// Raising this or SMALL_SEND_BUFFER towards the length of a view would let views pass whole, and
// the tests below would no longer make the control plane wait for room.
constexpr std::size_t SMALL_WINDOW = 1500;
// With 40 ports in each rule and two people's devices as peers, the last view holds 8 * 40 * 2 =
// 640 ranges.
constexpr std::uint16_t LONG_VIEW_RULES = 8;

// Narrows both ends of a stream, the control plane's send buffer and the machine's window, so that
// a machine that does not read holds up the writing of its views.
class SlowWatcherTest : public RequestServicesTest {
protected:
  // Set in the constructor, which GoogleTest runs before SetUp() and the test body.
  SlowWatcherTest() { server_send_buffer_ = SMALL_SEND_BUFFER; }

  // The office with a machine "slow" that reads slowly, whose watch has its first view.
  asio::awaitable<std::optional<OpenWatch>> watch_slow_machine() {
    co_await enrol_office();
    slow_.emplace(co_await client_with_window(SMALL_WINDOW));
    enrol(*slow_, "slow");
    proto::NetworkRequest looking{proto::NetworkRequest::WatchMap{false}};
    std::optional<OpenWatch> view = co_await this->watch(*slow_, proto::NETWORK_PROTOCOL, looking);
    // Passes the failure on to the test, which has to check the result before it uses the watch.
    if (!view) {
      co_return std::nullopt;
    }
    // Takes the view without ranges, so that what is read later comes from the rules of
    // lengthen_its_views().
    EXPECT_EQ(ranges_in(co_await next<proto::PeerMapReply>(*view)), 0u);
    co_return view;
  }

  // Adds LONG_VIEW_RULES rules for ports to the slow machine, while it reads nothing.
  asio::awaitable<void> lengthen_its_views() {
    NetworkServiceParts parts = network_service_parts(*control_);
    // Each rule is stored before the next is sent, and each adds 80 ranges to the machine's view.
    // Nothing is read in between, so longer views become due while an earlier one may still be
    // partly unsent.
    for (std::uint16_t i = 0; i < LONG_VIEW_RULES; ++i) {
      // The name must be the one watch_slow_machine() enrolled, since the rule selects its machine
      // by name.
      proto::NetworkRequest rule = open_ports_to("slow", i);
      proto::PortRulesReply added = co_await handle_port_rule_request(parts, admin_->id(), rule);
      EXPECT_TRUE(std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added.value));
    }
  }

  std::optional<transport::Endpoint> slow_;
};

TEST_F(SlowWatcherTest, GetsEveryViewWholeAndInOrder) {
  run([&]() -> asio::awaitable<void> {
    std::optional<OpenWatch> view = co_await watch_slow_machine();
    CO_ASSERT_TRUE(view);
    co_await lengthen_its_views();
    // Both people's devices reach it on every port of every rule in the end; each view read on
    // the way whole (it decodes) and no shorter than the one before it.
    const std::size_t all = std::size_t{2} * LONG_VIEW_RULES * PORTS_PER_RULE;
    std::size_t last = 0;
    // No number of views is assumed, only that the full one comes in the end. The loop cannot hang
    // on a missing view, because ranges_in() then gives nullopt and the assertion stops the test.
    while (last < all) {
      std::optional<std::size_t> ranges = ranges_in(co_await next<proto::PeerMapReply>(*view));
      CO_ASSERT_TRUE(ranges);
      EXPECT_GE(*ranges, last);
      last = *ranges;
    }
    // The loop also stops above the total, so this catches a view with too many ranges.
    EXPECT_EQ(last, all);
  });
}

// The counterpart of the test above: the machine takes nothing while the views grow, and the
// control plane must give the stream up rather than wait for room without end.
TEST_F(SlowWatcherTest, OneThatReadsNothingIsEndedByTheAnswerWait) {
  run([&]() -> asio::awaitable<void> {
    std::optional<OpenWatch> view = co_await watch_slow_machine();
    CO_ASSERT_TRUE(view);
    // Other waits may already be on the clock, so the count is taken before the views grow and
    // only an increase is looked for.
    const std::size_t waits = clock_.pending_waits();
    co_await lengthen_its_views();
    // The rest of a view waits for room, within the answer wait.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() > waits; }));
    // Being blocked is not yet a reason to close; the wait has to run out first.
    EXPECT_FALSE(view->connection.close_reason());
    clock_.advance(ANSWER_WAIT);
    // What reached the machine is read, then the stream ends inside a view, or after one.
    bool ended_now = false;
    // Whole views that had already reached the machine may come before the end, so several tries
    // are needed. Two for each rule, 16 in all, keep the loop finite if the stream never ends.
    for (int i = 0; i < 2 * LONG_VIEW_RULES && !ended_now; ++i) {
      ended_now = co_await ended(*view);
    }
    EXPECT_TRUE(ended_now);
  });
}

TEST_F(RequestServicesTest, ALateWatcherAmongManyIsLookedUpOnItsOwnAsARoundForAllSeesIt) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    proto::NetworkRequest looking{proto::NetworkRequest::WatchMap{false}};
    // Enough machines watch that a round for one newcomer looks it up on its own rather than
    // reading every row of the network.
    std::vector<transport::Endpoint> machines;
    // Both vectors keep the machines and their watches alive until the end of the test, so that
    // they still count when the admin arrives.
    std::vector<OpenWatch> views;
    for (int i = 0; i < 9; ++i) {
      machines.push_back(co_await client());
      enrol(machines.back(), fmt::format("m{}", i));
      std::optional<OpenWatch> view =
          co_await this->watch(machines.back(), proto::NETWORK_PROTOCOL, looking);
      CO_ASSERT_TRUE(view);
      // Each machine has its first view before the next one joins, so the admin is the only
      // newcomer later on.
      CO_ASSERT_TRUE(co_await next<proto::PeerMapReply>(*view));
      views.push_back(std::move(*view));
    }
    proto::NetworkRequest serving{proto::NetworkRequest::WatchMap{true}};
    std::optional<OpenWatch> admin_view =
        co_await this->watch(*admin_, proto::NETWORK_PROTOCOL, serving);
    CO_ASSERT_TRUE(admin_view);
    auto first = co_await next<proto::PeerMapReply>(*admin_view);
    // Stays null for a missing reply as well as for a refusal.
    const auto* map = first ? std::get_if<proto::PeerMapReply::Map>(&first->value) : nullptr;
    CO_ASSERT_TRUE(map != nullptr);
    EXPECT_EQ(map->map.me.id, admin_->id());
    EXPECT_EQ(map->map.label, "office");
    // The admin's watch asked with the serving flag set, and the lookup of a single device must
    // carry that into its own entry too.
    EXPECT_TRUE(map->map.me.service);
    // The nine machines, the box and the member's device; the admin itself is in `me` and not
    // among the peers.
    EXPECT_EQ(map->map.peers.size(), 11u);

    // A round for everyone reads the rows of the network and gives the admin the same view:
    // nothing new reaches it.
    announce_network_change(*control_->live(), OFFICE);
    EXPECT_FALSE(co_await next<proto::PeerMapReply>(*admin_view, std::chrono::milliseconds(300)));
  });
}

// The network's limit is 60 seconds. The member's device is made 50 seconds old and so has 10
// left, while the admin's starts at zero and stays in view throughout.
TEST_F(RequestServicesTest, WatchesWakeOneMillisecondAfterADeviceReachesItsAgeLimit) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    exec(fmt::format("UPDATE networks SET max_device_age_secs = 60 WHERE id = '{}'", OFFICE));
    const std::uint64_t now_ms = clock_.unix_time_ms();
    set(member_->id(), fmt::format("created_ms = {}", now_ms - 50'000));
    set(admin_->id(), fmt::format("created_ms = {}", now_ms));
    proto::NetworkRequest add = add_rule_to_box();
    NetworkServiceParts parts = network_service_parts(*control_);
    // The rule comes before the watch, so the first view already holds both people's devices and
    // the next one can only be due to age.
    proto::PortRulesReply added = co_await handle_port_rule_request(parts, admin_->id(), add);
    CO_ASSERT_TRUE(std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added.value));

    proto::NetworkRequest looking{proto::NetworkRequest::WatchMap{false}};
    std::optional<OpenWatch> view = co_await this->watch(*box_, proto::NETWORK_PROTOCOL, looking);
    CO_ASSERT_TRUE(view);
    auto first = co_await next<proto::PeerMapReply>(*view);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(std::get<proto::PeerMapReply::Map>(first->value).map.peers.size(), 2u);
    // The watch must have put its wait on the clock before the clock moves; registered afterwards,
    // it would count from the later time.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));

    // The member's device is now exactly 60,000 ms old, which does not yet change the view. The
    // single millisecond that follows, to 60,001, removes it.
    clock_.advance(std::chrono::seconds(10));
    EXPECT_FALSE(co_await next<proto::PeerMapReply>(*view, std::chrono::milliseconds(300)));
    clock_.advance(std::chrono::milliseconds(1));
    // The member's computer reached its age limit: the machine no longer sees it.
    auto after = co_await next<proto::PeerMapReply>(*view);
    CO_ASSERT_TRUE(after);
    const auto& peers = std::get<proto::PeerMapReply::Map>(after->value).map.peers;
    CO_ASSERT_TRUE(peers.size() == 1u);
    EXPECT_EQ(peers[0].id, admin_->id());
  });
}

// Writes are accepted against the revision they name: 0 is current at first, the stored change
// makes it 1, and a later write naming 0 is out of date.
TEST_F(RequestServicesTest, DnsSettingsAreReadChangedByRevisionAndWatched) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    proto::DnsRequest get{proto::DnsRequest::Get{}};
    auto by_machine = co_await answer<proto::DnsReply>(*box_, proto::DNS_SETTINGS_PROTOCOL, get);
    EXPECT_EQ(refusal_in(by_machine),
              error(ControlErrorCode::Forbidden, proto::MACHINES_CANNOT_READ_DNS));

    proto::DnsRequest watch{proto::DnsRequest::Watch{}};
    std::optional<OpenWatch> admin_watch =
        co_await this->watch(*admin_, proto::DNS_SETTINGS_PROTOCOL, watch);
    std::optional<OpenWatch> box_watch =
        co_await this->watch(*box_, proto::DNS_SETTINGS_PROTOCOL, watch);
    CO_ASSERT_TRUE(admin_watch && box_watch);
    auto initial = co_await next<proto::DnsReply>(*admin_watch);
    EXPECT_EQ(initial, (proto::DnsReply{proto::DnsReply::State{}}));
    // The machine's Get was refused, but its watch is open and answered with the same default
    // state the admin gets.
    auto box_initial = co_await next<proto::DnsReply>(*box_watch);
    EXPECT_EQ(box_initial, initial);

    proto::DnsRequest first = set_servers(0, "9.9.9.9:53");
    auto by_member =
        co_await answer<proto::DnsReply>(*member_, proto::DNS_SETTINGS_PROTOCOL, first);
    EXPECT_EQ(refusal_in(by_member), error(ControlErrorCode::Forbidden, proto::ONLY_ADMIN_DEVICES));
    auto stored = co_await answer<proto::DnsReply>(*admin_, proto::DNS_SETTINGS_PROTOCOL, first);
    CO_ASSERT_TRUE(stored);
    const auto* state = std::get_if<proto::DnsReply::State>(&stored->value);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(state->state.revision, 1u);
    EXPECT_EQ(control_records(db_), std::vector<std::string>{"added DNS server 9.9.9.9"});
    auto watched = co_await next<proto::DnsReply>(*admin_watch);
    // The watch delivers the same state, revision included, as the answer to the writer.
    EXPECT_EQ(watched, stored);

    // A second writer that read revision 0 too is refused and changes nothing.
    proto::DnsRequest stale = set_servers(0, "1.1.1.1:53");
    auto refused = co_await answer<proto::DnsReply>(*admin_, proto::DNS_SETTINGS_PROTOCOL, stale);
    EXPECT_EQ(refusal_in(refused), error(ControlErrorCode::Invalid, proto::DNS_CHANGED_MEANWHILE));
    // The same settings again store nothing and keep the revision.
    proto::DnsRequest same = set_servers(1, "9.9.9.9:53");
    auto unchanged = co_await answer<proto::DnsReply>(*admin_, proto::DNS_SETTINGS_PROTOCOL, same);
    EXPECT_EQ(unchanged, stored);
    EXPECT_EQ(control_records(db_).size(), 1u);
    // A machine's watch never sees the settings.
    EXPECT_FALSE(co_await next<proto::DnsReply>(*box_watch, std::chrono::milliseconds(300)));
  });
}

// Follows one subnet from offer to refusal on the admin's watch, with the offers that are turned
// down outright in between.
TEST_F(RequestServicesTest, MachinesOfferSubnetsAndAdminsRefuseThem) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    // The office's own /20 is 100.64.16.0/20.
    exec(fmt::format("UPDATE networks SET range_v4 = {} WHERE id = '{}'", 0x64401000, OFFICE));

    proto::SubnetRequest watch{proto::SubnetRequest::Watch{}};
    auto by_member = co_await this->watch(*member_, proto::SUBNET_PROTOCOL, watch);
    CO_ASSERT_TRUE(by_member);
    // Opening the watch succeeds even for a device that may not have it; the refusal is the first
    // reply on the stream.
    auto member_answer = co_await next<proto::SubnetReply>(*by_member);
    EXPECT_EQ(refusal_in(member_answer),
              error(ControlErrorCode::Forbidden, proto::ONLY_ADMIN_DEVICES));
    auto offers = co_await this->watch(*admin_, proto::SUBNET_PROTOCOL, watch);
    CO_ASSERT_TRUE(offers);
    auto no_offers = co_await next<proto::SubnetReply>(*offers);
    EXPECT_EQ(no_offers, (proto::SubnetReply{proto::SubnetReply::Offers{}}));

    const proto::Subnet lan = subnet("10.1.0.0", 16);
    // The same subnet twice counts as one: there is one record and one entry in the admin's list.
    proto::SubnetRequest twice = offer({lan, lan});
    auto offered = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, twice);
    // The list in Offered names the offered subnets that an admin has refused. It is empty here
    // and holds `lan` once the refusal below has been stored.
    EXPECT_EQ(offered, (proto::SubnetReply{proto::SubnetReply::Offered{}}));
    EXPECT_EQ(control_records(db_), std::vector<std::string>{"offers 10.1.0.0/16"});
    auto listed = co_await next<proto::SubnetReply>(*offers);
    CO_ASSERT_TRUE(listed);
    CO_ASSERT_TRUE(std::get<proto::SubnetReply::Offers>(listed->value).offers.size() == 1u);

    proto::SubnetRequest own = offer({subnet("100.64.20.0", 24)});
    auto inside = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, own);
    EXPECT_EQ(refusal_in(inside),
              error(ControlErrorCode::Invalid,
                    "100.64.20.0/24 cannot be offered: this network's own addresses are in it"));
    // A /0 contains every IPv4 address, the office's own range included. Only the code of the
    // refusal is checked, as its wording is not what matters here.
    proto::SubnetRequest everything = offer({subnet("0.0.0.0", 0)});
    auto all = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, everything);
    CO_ASSERT_TRUE(refusal_in(all));
    EXPECT_EQ(refusal_in(all)->code, ControlErrorCode::Invalid);
    std::vector<proto::Subnet> many;
    for (int i = 0; i < 33; ++i) {
      many.push_back(subnet(fmt::format("10.2.{}.0", i), 24));
    }
    proto::SubnetRequest too_many = offer(many);
    auto refused_many =
        co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, too_many);
    EXPECT_EQ(refusal_in(refused_many),
              error(ControlErrorCode::Invalid, "a machine can offer at most 32 networks"));

    proto::SubnetRequest refuse{proto::SubnetRequest::Refuse{box_->id(), lan}};
    auto done = co_await answer<proto::SubnetReply>(*admin_, proto::SUBNET_PROTOCOL, refuse);
    EXPECT_EQ(done, (proto::SubnetReply{proto::SubnetReply::Done{}}));
    EXPECT_EQ(control_records(db_).back(), "refused 10.1.0.0/16, which box offers");
    auto after_refusal = co_await next<proto::SubnetReply>(*offers);
    CO_ASSERT_TRUE(after_refusal);
    // A refused offer stays in the admin's list and is marked, rather than dropped.
    EXPECT_TRUE(std::get<proto::SubnetReply::Offers>(after_refusal->value).offers.at(0).refused);

    // The same offer again changes nothing and answers the refusal.
    proto::SubnetRequest again = offer({lan});
    auto still = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, again);
    EXPECT_EQ(still, (proto::SubnetReply{proto::SubnetReply::Offered{{lan}}}));
    // One record for the offer and one for the refusal; the repeated offer adds none.
    EXPECT_EQ(control_records(db_).size(), 2u);

    proto::SubnetRequest exit{proto::SubnetRequest::OfferExit{true}};
    auto by_person = co_await answer<proto::SubnetReply>(*admin_, proto::SUBNET_PROTOCOL, exit);
    EXPECT_EQ(refusal_in(by_person), error(ControlErrorCode::Forbidden, ONLY_MACHINES_OFFER_EXITS));
    auto exit_offered = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, exit);
    // The flag in the reply does not repeat the request: it is false here for an offer of true,
    // and false again for a withdrawal in AMachineHasTwentyOffersInABurst.
    EXPECT_EQ(exit_offered, (proto::SubnetReply{proto::SubnetReply::ExitOffered{false}}));
    EXPECT_EQ(control_records(db_).back(), "offers to be an exit");
  });
}

// One subnet whose length exceeds what its address family allows, with the exact message expected
// for it.
struct TooLongOffer {
  proto::Subnet subnet;
  std::string refusal;
};

// 33 and 129 are the first lengths past the IPv4 and IPv6 limits, and 255 is the largest a
// std::uint8_t can hold.
std::vector<TooLongOffer> too_long_offers() {
  return {
      {subnet("10.1.0.0", 33), "10.1.0.0/33 cannot be offered: an IPv4 network is at most /32"},
      {subnet("10.1.0.0", 255), "10.1.0.0/255 cannot be offered: an IPv4 network is at most /32"},
      {subnet("fd12:3400::", 129),
       "fd12:3400::/129 cannot be offered: an IPv6 network is at most /128"},
  };
}

// A /33 was once stored, and from then on every offer of the network and the admins' watch
// failed on it.
TEST_F(RequestServicesTest, AnOfferLongerThanItsAddressIsRefusedAndAStoredOneLeftOut) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    proto::SubnetRequest watch{proto::SubnetRequest::Watch{}};
    auto offers = co_await this->watch(*admin_, proto::SUBNET_PROTOCOL, watch);
    CO_ASSERT_TRUE(offers);
    auto no_offers = co_await next<proto::SubnetReply>(*offers);
    EXPECT_EQ(no_offers, (proto::SubnetReply{proto::SubnetReply::Offers{}}));

    const proto::Subnet lan = subnet("10.1.0.0", 16);
    for (const TooLongOffer& c : too_long_offers()) {
      SCOPED_TRACE(c.refusal);
      // The valid subnet goes along with the bad one to show that the offer is refused as a whole;
      // the empty records after the loop confirm that `lan` was not stored on its own.
      proto::SubnetRequest both = offer({lan, c.subnet});
      auto refused = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, both);
      EXPECT_EQ(refusal_in(refused), error(ControlErrorCode::Invalid, c.refusal));
    }
    EXPECT_TRUE(control_records(db_).empty());

    // A row stored before the check is left out, and the network's offers go on.
    SQLite::Statement planted(db_, "INSERT INTO subnet_offers (device, subnet, since_ms) "
                                   "VALUES (?1, '10.9.0.0/33', 1)");
    // Written straight into the table, since the service refuses an offer of this length. The
    // device column takes the raw bytes of the id.
    planted.bind(1, box_->id().bytes().data(), static_cast<int>(box_->id().bytes().size()));
    planted.exec();
    // Planting the row announced nothing. This valid offer is what wakes the admin's watch and has
    // the network's offers, the planted one among them, read again.
    proto::SubnetRequest good = offer({lan});
    auto offered = co_await answer<proto::SubnetReply>(*box_, proto::SUBNET_PROTOCOL, good);
    EXPECT_EQ(offered, (proto::SubnetReply{proto::SubnetReply::Offered{}}));
    EXPECT_EQ(control_records(db_), std::vector<std::string>{"offers 10.1.0.0/16"});
    auto listed = co_await next<proto::SubnetReply>(*offers);
    CO_ASSERT_TRUE(listed);
    const auto* shown = std::get_if<proto::SubnetReply::Offers>(&listed->value);
    CO_ASSERT_TRUE(shown != nullptr);
    CO_ASSERT_TRUE(shown->offers.size() == 1u);
    EXPECT_EQ(shown->offers[0].subnet, lan);
  });
}

// Calls the handler directly and leaves the clock alone, so no allowance can come back with time
// between the calls.
TEST_F(RequestServicesTest, AMachineHasTwentyOffersInABurst) {
  run([&]() -> asio::awaitable<void> {
    co_await enrol_office();
    SubnetServiceParts parts = subnet_service_parts(*control_);
    // Withdrawing an exit that was never offered changes nothing and leaves no record, yet each
    // call uses up one of the twenty.
    for (int i = 0; i < 20; ++i) {
      proto::SubnetRequest withdraw{proto::SubnetRequest::OfferExit{false}};
      proto::SubnetReply reply = co_await handle_subnet_request(parts, box_->id(), withdraw);
      EXPECT_EQ(reply, (proto::SubnetReply{proto::SubnetReply::ExitOffered{false}}));
    }
    // A different kind of request from the twenty before it, which shows that subnet offers and
    // exit offers draw on one allowance.
    proto::SubnetRequest one_more = offer({});
    proto::SubnetReply reply = co_await handle_subnet_request(parts, box_->id(), one_more);
    EXPECT_EQ(refusal_in(std::optional(reply)), too_many_requests_error());
    EXPECT_TRUE(control_records(db_).empty());
  });
}

} // namespace
} // namespace quorvel::control::testing
