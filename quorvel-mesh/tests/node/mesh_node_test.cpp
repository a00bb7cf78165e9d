/*
 * Checks how a mesh node chooses its relays, which addresses go into its lookup, and how its
 * endpoint is bound and closed. The first tests call the choosing and filtering functions
 * directly, without binding anything. The NodeBindTest tests bind real endpoints on this machine
 * and drive them by running io_ from the test, so a node's tasks on io_ advance only during such a
 * run. Where a timeout matters, a manual clock takes the place of real time.
 */
#include "quorvel/mesh/node/mesh_node.h"

#include "node/node_relays.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/paths/packet_socket.h"
#include "quorvel/transport/testing/address_service.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using detail::RelaySource;

// Taken from a generated key, so the id is a valid one and is not dropped as bad_id is below.
crypto::EndpointId fresh_id() {
  return transport::SecretKey::generate().value().public_id();
}

std::vector<std::string> texts_of(const std::vector<transport::RelayUrl>& urls) {
  std::vector<std::string> texts;
  for (const transport::RelayUrl& url : urls) {
    texts.push_back(url.text());
  }
  return texts;
}

transport::RelayUrl url(std::string_view text) {
  return transport::RelayUrl::parse(text).value();
}

base::SocketAddress socket(std::string_view text) {
  return base::SocketAddress::parse(text).value();
}

// The eight rows are all the combinations of own relays, fallback relays and pq_only. Own relays
// always win. Without them the public relays serve, or none at all when pq_only is set. The
// fallback is in use only beside own relays and without pq_only.
TEST(NodeRelays, ChoiceByOwnFallbackAndPqOnly) {
  const std::vector<transport::RelayConfig> public_relays = {
      transport::relay_config(url("https://public.example"))};
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> fallback;
    bool pq_only;
    RelaySource source;
    std::vector<std::string> map;
    bool fallback_in_use;
  };
  const std::vector<Case> cases = {
      {{"https://own.example"},
       {"https://fb.example"},
       false,
       RelaySource::Own,
       {"https://own.example"},
       true},
      {{"https://own.example"},
       {"https://fb.example"},
       true,
       RelaySource::Own,
       {"https://own.example"},
       false},
      {{"https://own.example"}, {}, false, RelaySource::Own, {"https://own.example"}, false},
      {{"https://own.example"}, {}, true, RelaySource::Own, {"https://own.example"}, false},
      {{}, {"https://fb.example"}, false, RelaySource::Public, {"https://public.example"}, false},
      {{}, {}, false, RelaySource::Public, {"https://public.example"}, false},
      {{}, {"https://fb.example"}, true, RelaySource::None, {}, false},
      {{}, {}, true, RelaySource::None, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.own.size() << " own, " << c.fallback.size()
                                      << " fallback, pq_only " << c.pq_only);
    auto chosen = detail::choose_node_relays(c.own, c.fallback, c.pq_only, public_relays, {});
    ASSERT_TRUE(chosen) << chosen.error().chain_text();
    EXPECT_EQ(chosen->source, c.source);
    std::vector<std::string> map;
    for (const transport::RelayConfig& config : chosen->map) {
      map.push_back(config.url.text());
    }
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(chosen->fallback_in_use, c.fallback_in_use);
    // The fallback list is filled exactly when it is in use, so a caller can go by either.
    EXPECT_EQ(chosen->fallback.empty(), !c.fallback_in_use);
  }
}

TEST(NodeRelays, RefusedEntriesEndTheChoice) {
  // The first entry is good, but one bad entry refuses the whole list instead of being skipped.
  // The messages name the relay without its access key.
  auto own = detail::choose_node_relays({"https://a.example", "https://b#"}, {}, false, {}, {});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().chain_text(), "the access key after # is missing in the relay https://b");
  auto fallback =
      detail::choose_node_relays({"https://a.example"}, {"http://fb.example#k"}, false, {}, {});
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().chain_text(),
            "relay http://fb.example has an access key, so it needs an https:// address");
  // A fallback list that is not used is not read.
  EXPECT_TRUE(
      detail::choose_node_relays({"https://a.example"}, {"http://fb.example#k"}, true, {}, {}));
}

TEST(NodeRelays, UrlsInOrderEachOnce) {
  ControlPlaneAddress control{
      fresh_id(),
      {{" https://c.example#key ", "not a url", "https://b.example", "https://d.example"}, {}}};
  // The own list gives b, m1 and m2. Of the fallback's z, m2 and c, m2 is already there, which
  // leaves c and z. Of the control plane's c, b and d, only d is new.
  auto chosen = detail::choose_node_relays(
      {"https://m2.example", "https://m1.example#k", "https://b.example"},
      {"https://z.example", "https://m2.example", "https://c.example"}, false, {}, control);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(
      texts_of(chosen->relay_urls),
      (std::vector<std::string>{// The map, by URL.
                                "https://b.example", "https://m1.example", "https://m2.example",
                                // The fallback relays, by URL.
                                "https://c.example", "https://z.example",
                                // The control plane's that read.
                                "https://d.example"}));
  // Without the fallback in use, its relays are none of the node's.
  auto pq =
      detail::choose_node_relays({"https://m.example"}, {"https://z.example"}, true, {}, control);
  ASSERT_TRUE(pq);
  // The control plane's relays keep the order they were recorded in, c before b, while the other
  // two groups are sorted.
  EXPECT_EQ(texts_of(pq->relay_urls),
            (std::vector<std::string>{"https://m.example", "https://c.example", "https://b.example",
                                      "https://d.example"}));
}

TEST(ControlPlaneLookup, RecordedUnlessARelayIsNotOwn) {
  struct Case {
    std::string name;
    std::vector<std::string> own;
    std::vector<std::string> recorded;
    std::vector<std::string> relays;
    std::vector<std::string> direct;
  };
  const std::vector<std::string> direct = {"192.0.2.1:7841"};
  const std::vector<Case> cases = {
      {"no own relays", {}, {"https://x.example"}, {"https://x.example"}, direct},
      {"no recorded relays", {"https://own.example#k"}, {}, {}, direct},
      {"trailing slashes and keys",
       {" https://own.example//#k1 "},
       {"https://own.example"},
       {"https://own.example"},
       direct},
      {"all own",
       {"https://a.example", "https://b.example/"},
       {"https://b.example", "https://a.example/"},
       {"https://b.example", "https://a.example/"},
       direct},
      {"one not own",
       {"https://own.example#k", "https://two.example"},
       {"https://own.example", "https://old.example"},
       {"https://own.example", "https://two.example"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Membership membership;
    membership.relays = c.own;
    membership.control_addrs = {c.recorded, direct};
    auto [relays, addresses] = control_plane_lookup_addrs(membership);
    EXPECT_EQ(relays, c.relays);
    EXPECT_EQ(addresses, c.direct);
  }
}

TEST(DeviceLookup, AddsUsableAddressesOnly) {
  proto::Device with_both;
  with_both.id = fresh_id();
  // One readable and one unreadable entry of each kind: a bad address drops only itself, not the
  // device.
  with_both.addrs = {{" https://r.example#key", "::bad"}, {"192.0.2.1:7841", "nonsense"}};
  proto::Device without_addresses;
  without_addresses.id = fresh_id();
  without_addresses.addrs = {{"not a url"}, {"192.0.2.1"}};
  proto::Device bad_id;
  // An id that must be left out of the lookup, although its direct address is readable.
  bad_id.id = crypto::EndpointId(
      crypto::EndpointId::Array{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
  bad_id.addrs = {{}, {"192.0.2.9:1"}};
  proto::Device direct_only;
  direct_only.id = fresh_id();
  direct_only.addrs = {{}, {"[2001:db8::1]:7841"}};

  transport::MemoryLookup lookup;
  // Entered beforehand, so that replacing the addresses and adding to them would give different
  // results.
  lookup.add(direct_only.id, {socket("192.0.2.5:1")});
  // The device with the bad id stands before direct_only, so the loop has to go on after it.
  add_device_addresses_to_lookup(lookup, {with_both, without_addresses, bad_id, direct_only});

  EXPECT_EQ(lookup.addresses(with_both.id),
            (transport::TransportAddresses{url("https://r.example"), socket("192.0.2.1:7841")}));
  EXPECT_TRUE(lookup.addresses(without_addresses.id).empty());
  EXPECT_TRUE(lookup.addresses(bad_id.id).empty());
  // Merged with what was there.
  EXPECT_EQ(lookup.addresses(direct_only.id),
            (transport::TransportAddresses{socket("192.0.2.5:1"), socket("[2001:db8::1]:7841")}));
}

TEST(EndpointAddresses, Ipv4OnlyWithoutPortsEachOnce) {
  transport::TransportAddresses set = {
      url("https://r.example"),        socket("198.51.100.2:5"),  socket("192.0.2.9:1"),
      socket("192.0.2.9:2"),           socket("[2001:db8::1]:1"), socket("[::ffff:192.0.2.3]:1"),
      transport::CustomAddress{7, {1}}};
  EXPECT_EQ(endpoint_ipv4_addresses(set),
            (std::vector<base::IpAddress>{base::IpAddress::parse("192.0.2.9").value(),
                                          base::IpAddress::parse("198.51.100.2").value()}));
  EXPECT_TRUE(endpoint_ipv4_addresses({}).empty());
}

// Gives each test one io_context, which the test itself runs, and one thread for blocking work.
// Nodes bound through bind share key_ and so have the same id; a test that needs a second device
// makes another key.
class NodeBindTest : public ::testing::Test {
protected:
  // Names no public relays and no address service, so a test that wants them has to fill them in.
  NodeRuntime runtime() {
    NodeRuntime runtime;
    runtime.executor = io_.get_executor();
    runtime.blocking = pool_.get_executor();
    return runtime;
  }

  // The optional belongs to the run and the result inside it to the bind, so callers check both
  // before they use the node.
  std::optional<base::Result<MeshNode>> bind(NodeRuntime runtime, std::vector<std::string> relays,
                                             std::vector<std::string> fallback, bool pq_only,
                                             std::vector<std::string> protocols = {}) {
    return transport::testing::run(io_, bind_mesh_endpoint(std::move(runtime), std::move(protocols),
                                                           std::nullopt, std::move(relays),
                                                           std::move(fallback), key_, pq_only));
  }

  // Real time, bounded: for a node's own tasks to get somewhere, never a timing.
  bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // An io_context that has run out of work stays stopped, and run_one_for would return at once
      // without this restart.
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    // Asked once more, so that a condition met by the very last run still counts.
    return done();
  }

  // The fixture keeps no list of its nodes, so a test closes the ones it has bound through this.
  void close(const MeshNode& node) {
    EXPECT_TRUE(transport::testing::run(io_, close_mesh_endpoint(node.endpoint, clock_)));
    EXPECT_TRUE(node.endpoint.is_closed());
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  base::SystemClock clock_;
  DeviceKey key_ = DeviceKey::generate().value();
};

TEST_F(NodeBindTest, OnlyThePublicPresetTellsOutsideServices) {
  transport::testing::AddressServiceTestServer told_public;
  transport::testing::AddressServiceTestServer told_private;
  NodeRuntime with_public = runtime();
  with_public.public_services.relays = {transport::relay_config(url("http://127.0.0.1:9"))};
  with_public.public_services.address_service = told_public.config();
  NodeRuntime with_private = runtime();
  with_private.public_services.address_service = told_private.config();

  // These two nodes are given an address service as well, so the zero count below shows that it
  // was not used, not that it was absent. The first has own relays; the second is pq-only without
  // any.
  auto own = bind(with_private, {"http://127.0.0.1:10"}, {}, false);
  auto none = bind(with_private, {}, {"http://127.0.0.1:11"}, true);
  // Has a fallback relay but no own one, so the public relays are chosen and the fallback is
  // ignored.
  auto preset = bind(with_public, {}, {"http://127.0.0.1:11"}, false);
  ASSERT_TRUE(own && *own && none && *none && preset && *preset);
  EXPECT_EQ(texts_of((*own)->relay_urls), std::vector<std::string>{"http://127.0.0.1:10"});
  EXPECT_TRUE((*none)->relay_urls.empty());
  EXPECT_EQ(texts_of((*preset)->relay_urls), std::vector<std::string>{"http://127.0.0.1:9"});

  // The public node publishes its addresses; in the same time the others tell nobody.
  EXPECT_TRUE(eventually([&] { return told_public.publications() > 0; }));
  EXPECT_EQ(told_private.publications(), 0u);
  close(**own);
  close(**none);
  close(**preset);
}

TEST_F(NodeBindTest, LookupFindsDevicesTheProgramAdds) {
  const std::string protocol = "quorvel/test/1";
  // Bound pq-only without own relays, so neither node has a relay. The client can reach the server
  // only through the address put into its lookup.
  auto server = bind(runtime(), {}, {}, true, {protocol});
  DeviceKey client_key = DeviceKey::generate().value();
  auto client = transport::testing::run(
      io_, bind_mesh_endpoint(runtime(), {}, std::nullopt, {}, {}, client_key, true));
  ASSERT_TRUE(server && *server && client && *client);
  EXPECT_EQ((*server)->endpoint.id(), key_.id());

  proto::Device device;
  device.id = key_.id();
  // Only the port is taken from the bound address, because its IP may be a wildcard that cannot be
  // dialled. Loopback reaches it on the same machine.
  for (const base::SocketAddress& bound : (*server)->endpoint.local_addresses()) {
    if (bound.ip.is_v4()) {
      device.addrs.direct.push_back(
          base::SocketAddress{base::IpAddress::loopback(base::IpFamily::V4), bound.port}
              .to_string());
    }
  }
  // Added after the bind: the endpoint must look in the node's lookup when it dials, not in a copy
  // made earlier.
  add_device_addresses_to_lookup(*(*client)->lookup, {device});

  transport::Endpoint dialling = (*client)->endpoint;
  transport::Endpoint answering = (*server)->endpoint;
  // The coroutine takes what it needs as parameters, which are copied into its frame. Captures
  // would live in the temporary lambda and could be gone when the coroutine resumes.
  auto connected = transport::testing::run(
      io_,
      [](transport::Endpoint dialling, transport::Endpoint answering, crypto::EndpointId peer,
         std::string protocol) -> boost::asio::awaitable<base::Result<void>> {
        std::vector<std::string> protocols = {protocol};
        // Awaited to the end before accept is called, so the answering endpoint must complete its
        // side by itself and hold the connection until it is taken.
        auto connection = co_await dialling.connect(peer, protocols);
        if (!connection) {
          co_return std::move(connection.error());
        }
        auto incoming = co_await answering.accept();
        if (!incoming) {
          co_return std::move(incoming.error());
        }
        co_return base::ok();
      }(dialling, answering, key_.id(), protocol));
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected) << connected->error().chain_text();
  close(**client);
  close(**server);
  // Closing a closed node does nothing.
  close(**server);
}

// Whether `node` comes online through `relay` while the manual clock moves on by the fallback
// task's checks, a few more than it takes to give the own relays up.
bool comes_online_through(boost::asio::io_context& io, base::ManualClock& clock,
                          const MeshNode& node, const transport::RelayUrl& relay) {
  // Six checks 30 seconds apart move the manual clock by 180 seconds at most.
  for (int check = 0; check < 6; ++check) {
    clock.advance(std::chrono::seconds(30));
    // The manual clock does not carry packets, so each step is followed by 150 ms of real time for
    // the network work. A node that never comes online costs about 0.9 seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    auto addresses = transport::testing::run(io, node.endpoint.addresses());
    if (addresses && addresses->contains(relay)) {
      return true;
    }
  }
  return false;
}

TEST_F(NodeBindTest, FallbackTaskRunsOnlyWhenTheFallbackIsInUse) {
  auto relay = transport::testing::start_test_relay(io_.get_executor(), {});
  ASSERT_TRUE(relay) << relay.error().chain_text();
  // Only the port of the test relay is used; the host is written as the loopback address, so that
  // the relay's text is the same in the bind and in the check.
  const transport::RelayUrl fallback = url(fmt::format("http://127.0.0.1:{}", relay->url.port()));
  // Nothing answers there: the own relay never serves the node.
  const std::string own = "http://127.0.0.1:9";
  // Both rounds use this clock, so the second starts at the time the first ended. It has to
  // outlive the nodes that point to it.
  base::ManualClock manual;
  // The process's switch on would keep any fallback task from moving: only the bind decides.
  set_pq_only_routing(false);
  // Both rounds are identical but for pq_only: with it the fallback must stay unused through all
  // the checks, without it the node must come online there.
  for (bool pq_only : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "pq_only " << pq_only);
    NodeRuntime on_manual = runtime();
    on_manual.clock = &manual;
    auto node = bind(on_manual, {own}, {fallback.text()}, pq_only);
    ASSERT_TRUE(node && *node);
    EXPECT_EQ(comes_online_through(io_, manual, **node, fallback), !pq_only);
    close(**node);
  }
  // The relay is shut down after both nodes are closed. The coroutine holds a reference to the
  // server, which relay keeps alive until the run is over.
  transport::testing::run(io_, [](transport::RelayServer& server) -> boost::asio::awaitable<void> {
    (void)co_await server.shutdown();
  }(*relay->server));
}

// A UDP socket that, once stalled, takes nothing more, as a full send buffer does.
class StallingSocket final : public transport::PacketSocket {
public:
  // The flag is shared with the test, which can still stall the socket after the endpoint has
  // taken ownership of it.
  StallingSocket(std::unique_ptr<transport::PacketSocket> inner, boost::asio::io_context& io,
                 std::shared_ptr<bool> stalled)
      : inner_(std::move(inner)), never_(io), stalled_(std::move(stalled)) {
    // A steady_timer that is given no expiry counts as expired and its wait would end at once.
    // With the latest possible time, only a cancel ends it.
    never_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  sys::SocketAddress local_address() const override { return inner_->local_address(); }
  bool supports_segmentation() const override { return inner_->supports_segmentation(); }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    if (*stalled_) {
      // Tells the sender to wait until the socket is writable, which leads it into the stalled
      // wait below.
      return base::Error("stalled", base::ErrorKind::WouldBlock);
    }
    return inner_->send(batch);
  }
  // Receiving is never stalled: packets from the peer still arrive.
  base::Result<void> receive(sys::ReceiveBatch& batch) override { return inner_->receive(batch); }
  boost::asio::awaitable<base::Result<void>> wait_writable() override {
    // Looked at only when the wait starts. A stalled wait sleeps until close cancels the timer;
    // as_tuple hands that cancellation over as a value instead of throwing it, and the wait then
    // ends in an error.
    if (*stalled_) {
      (void)co_await never_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return base::Error("closed", base::ErrorKind::Cancelled);
    }
    co_return co_await inner_->wait_writable();
  }
  boost::asio::awaitable<base::Result<void>> wait_readable() override {
    return inner_->wait_readable();
  }
  void close() override {
    // Wakes a stalled wait, which otherwise would keep its coroutine suspended for good.
    never_.cancel();
    inner_->close();
  }

private:
  std::unique_ptr<transport::PacketSocket> inner_;
  boost::asio::steady_timer never_;
  std::shared_ptr<bool> stalled_;
};

TEST_F(NodeBindTest, CloseThatOutlastsTheLimitIsAbandonedNotCutOff) {
  const std::string protocol = "quorvel/test/1";
  // The stalled endpoint's own timers run on a clock of their own, which stands still while
  // the node's clock passes the limit: its close waits for the socket until that clock moves.
  base::ManualClock endpoint_clock;
  base::ManualClock node_clock;
  // Starts off, because the handshake below still has to go through this socket.
  auto stalled = std::make_shared<bool>(false);
  auto socket =
      transport::bind_udp(io_.get_executor(), {base::IpAddress::loopback(base::IpFamily::V4), 0});
  ASSERT_TRUE(socket);
  std::vector<std::unique_ptr<transport::PacketSocket>> sockets;
  sockets.push_back(std::make_unique<StallingSocket>(std::move(*socket), io_, stalled));
  transport::EndpointConfig config = transport::testing::loopback_config({protocol});
  config.clock = &endpoint_clock;
  auto closing = transport::Endpoint::bind(io_.get_executor(), key_.transport_key().value(), config,
                                           std::move(sockets));
  auto peer =
      transport::Endpoint::bind(io_.get_executor(), transport::SecretKey::generate().value(),
                                transport::testing::loopback_config({protocol}));
  ASSERT_TRUE(closing && peer);
  // Run in the endpoint's own clock, so that the timers of the handshake can move on. From then on
  // that clock stands still until the test advances it.
  auto pair = transport::testing::run_in_clock_time(
      io_, endpoint_clock, transport::testing::connect_pair(*closing, *peer, protocol));
  ASSERT_TRUE(pair && *pair);

  // The connection's close packet cannot go out.
  *stalled = true;
  const base::Clock::time_point started = node_clock.now();
  ASSERT_TRUE(transport::testing::run_in_clock_time(
      io_, node_clock, close_mesh_endpoint(*closing, node_clock), std::chrono::milliseconds(100)));
  // The lower bound shows that the close really waited for the limit, the upper one that the limit
  // ended the wait and little else was added.
  EXPECT_GE(node_clock.now() - started, NODE_CLOSE_LIMIT);
  EXPECT_LT(node_clock.now() - started, NODE_CLOSE_LIMIT + std::chrono::milliseconds(200));
  // Only the waiting was given up: the endpoint is still in the middle of closing.
  EXPECT_FALSE(closing->is_closed());

  // The abandoned close goes on and finishes once the socket's wait gives up.
  endpoint_clock.advance(std::chrono::seconds(1));
  // Waits for the close begun above and does not start another, so its success shows that the
  // abandoned one ran to its end.
  auto closed = transport::testing::run(io_, closing->closed());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(closing->is_closed());
  // Bound without the fixture's bind, so it is closed directly, without a node's limit.
  transport::testing::run(io_, peer->close());
}

// Refuses at three stages in turn: an own relay entry, a fallback entry, and the endpoint itself.
TEST_F(NodeBindTest, RefusalsBindNothing) {
  auto entry = bind(runtime(), {"https://relay.example#"}, {}, false);
  ASSERT_TRUE(entry);
  ASSERT_FALSE(*entry);
  EXPECT_EQ(entry->error().chain_text(),
            "the access key after # is missing in the relay https://relay.example");

  // The own relay is good this time, so the error can only come from the fallback entry, which
  // lacks a scheme.
  auto fallback = bind(runtime(), {"https://relay.example"}, {"relay.example"}, false);
  ASSERT_TRUE(fallback);
  ASSERT_FALSE(*fallback);
  EXPECT_TRUE(fallback->error().message().starts_with("invalid relay URL relay.example"));

  // An empty protocol id is the endpoint's own refusal.
  auto endpoint = bind(runtime(), {}, {}, true, {""});
  ASSERT_TRUE(endpoint);
  ASSERT_FALSE(*endpoint);
  // The outer message only says what was being done; the kind still tells the caller that the
  // input was at fault.
  EXPECT_EQ(endpoint->error().message(), BINDING_ENDPOINT_TEXT);
  EXPECT_EQ(endpoint->error().kind(), base::ErrorKind::InvalidInput);
  // The context must run out of work: a refused bind may leave no task or socket wait behind.
  EXPECT_TRUE(transport::testing::drain(io_));
}

} // namespace
} // namespace quorvel::mesh
