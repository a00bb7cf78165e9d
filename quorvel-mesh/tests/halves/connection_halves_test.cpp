#include "quorvel/mesh/halves/connection_halves.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* HALVES_PROTOCOL = "quorvel/halves-test/1";
const base::Ipv4Address LOOPBACK{{127, 0, 0, 1}};

proto::MapDeviceKind device_of(const transport::Endpoint& endpoint) {
  return proto::MapDeviceKind{proto::MapDeviceKind::Device{endpoint.id()}};
}

const proto::MapDeviceKind CONTROL{proto::MapDeviceKind::Control{}};

// A registry on a manual clock whose adapters and internet route the test sets, and real
// endpoints on loopback whose connections it watches.
class ConnectionHalves : public ::testing::Test {
protected:
  void SetUp() override {
    registry_ = make_registry();
    client_ = bind();
    server_ = bind();
    sys::Adapter adapter;
    adapter.name = "wg0";
    adapter.ipv4 = {LOOPBACK};
    adapters_ = {adapter};
  }

  void TearDown() override {
    if (link_) {
      forget_connection_half(*link_);
    }
    pairs_.clear();
    transport::testing::run(io_, close_endpoints());
    settle();
    EXPECT_EQ(registry_->watched_count(), 0u);
  }

  std::shared_ptr<HalvesRegistry> make_registry(HalvesSettings settings = {}) {
    return HalvesRegistry::create(
        HalvesRuntime{
            .executor = io_.get_executor(),
            .blocking = io_.get_executor(),
            .clock = &clock_,
            .list_adapters = [this]() -> base::Result<std::vector<sys::Adapter>> {
              ++listings_;
              return adapters_;
            },
            .probe_route =
                [this] {
                  ++probes_;
                  return route_;
                },
        },
        settings);
  }

  transport::Endpoint bind() {
    auto endpoint =
        transport::Endpoint::bind(io_.get_executor(), transport::SecretKey::generate().value(),
                                  transport::testing::loopback_config({HALVES_PROTOCOL}));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  asio::awaitable<void> close_endpoints() {
    co_await client_->close();
    co_await server_->close();
  }

  // A new connection from the client to the server; the fixture holds it until the end.
  transport::testing::ConnectedPair& connect() {
    auto pair = transport::testing::run(
        io_, transport::testing::connect_pair(*client_, *server_, HALVES_PROTOCOL));
    EXPECT_TRUE(pair && *pair);
    pairs_.push_back(std::make_unique<transport::testing::ConnectedPair>(**pair));
    return *pairs_.back();
  }

  // Registers `connection` and lets its watch task start.
  proto::ConnectionId watch(const transport::Connection& connection, proto::MapDeviceKind other) {
    const proto::ConnectionId id = export_connection_half_id(*registry_, connection, other);
    settle();
    return id;
  }

  // A link whose network wants reports: reporting is on.
  void want_reports() {
    link_ = open_halves_link(registry_);
    set_link_reports(*link_, true);
    settle();
  }

  // Runs what is ready; the endpoints' own timers are on the system clock and stay still.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Lets the connections' own packets, which run on the real clock, come and go for `time`
  // while the halves' clock stands still; then takes every half they caused.
  void let_connections_settle(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      settle();
      std::this_thread::sleep_for(1ms);
    }
    while (!registry_->pending_halves().empty() && take()) {
    }
  }

  // Moves the halves' clock on by `time` in steps, running what each step makes ready.
  void pass(base::Clock::duration time, base::Clock::duration step = 1s) {
    for (base::Clock::duration passed{0}; passed < time; passed += step) {
      clock_.advance(step);
      settle();
    }
  }

  // The half a link gets now, if any: a wait that finds none is cancelled.
  std::optional<proto::Half> take() {
    auto got = std::make_shared<std::optional<base::Result<proto::Half>>>();
    asio::cancellation_signal cancel;
    asio::co_spawn(io_, next_half(*link_),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [got](std::exception_ptr, base::Result<proto::Half> half) {
                         *got = std::move(half);
                       }));
    settle();
    if (!*got) {
      cancel.emit(asio::cancellation_type::all);
      settle();
    }
    EXPECT_TRUE(*got);
    if (*got && **got) {
      return std::move(***got);
    }
    return std::nullopt;
  }

  std::vector<proto::ConnectionId> pending_ids() const {
    std::vector<proto::ConnectionId> ids;
    for (const PendingHalf& pending : registry_->pending_halves()) {
      ids.push_back(pending.half.connection);
    }
    return ids;
  }

  base::ManualClock clock_;
  asio::io_context io_;
  std::vector<sys::Adapter> adapters_;
  std::optional<InternetRoute> route_ = InternetRoute{"eth0", proto::LeavesBy::Network};
  int listings_ = 0;
  int probes_ = 0;
  std::shared_ptr<HalvesRegistry> registry_;
  std::optional<transport::Endpoint> client_;
  std::optional<transport::Endpoint> server_;
  std::vector<std::unique_ptr<transport::testing::ConnectedPair>> pairs_;
  std::optional<HalvesLink> link_;
};

TEST(ConnectionId, KeepsTheLow53BitsOfTheLittleEndianExport) {
  struct Case {
    base::Bytes exported;
    proto::ConnectionId want;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, 0x0002030405060708},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, CONNECTION_ID_MASK},
      {{0, 0, 0, 0, 0, 0, 0xe0, 0xff}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_id_from_exported(c.exported), c.want);
  }
}

TEST_F(ConnectionHalves, RegisteringTwiceWatchesOnceAndBothSidesDeriveOneId) {
  auto& pair = connect();
  const proto::ConnectionId id =
      export_connection_half_id(*registry_, pair.client, device_of(*server_));
  EXPECT_EQ(export_connection_half_id(*registry_, pair.client, device_of(*server_)), id);
  EXPECT_EQ(registry_->watched_count(), 1u);
  EXPECT_TRUE(registry_->is_watched(id));
  EXPECT_LE(id, CONNECTION_ID_MASK);

  auto server_side = make_registry();
  EXPECT_EQ(export_connection_half_id(*server_side, pair.server, device_of(*client_)), id);

  // Another connection between the same two gets another id.
  auto& second = connect();
  EXPECT_NE(export_connection_half_id(*registry_, second.client, device_of(*server_)), id);
  EXPECT_EQ(registry_->watched_count(), 2u);
}

TEST_F(ConnectionHalves, ANodesConnectionsToDevicesShareTheRegistryOfItsEndpoint) {
  auto& pair = connect();
  const MeshNode node{
      .runtime = NodeRuntime{.executor = io_.get_executor(),
                             .blocking = io_.get_executor(),
                             .clock = &clock_},
      .relay_urls = {},
      .endpoint = *client_,
      .lookup = nullptr,
  };
  std::shared_ptr<HalvesRegistry> shared = get_shared_connection_map(node);
  EXPECT_EQ(get_shared_connection_map(node), shared);
  const proto::ConnectionId id = register_device_connection_half(node, pair.client);
  settle();
  EXPECT_TRUE(shared->is_watched(id));
  EXPECT_EQ(register_device_connection_half(node, pair.client), id);
  EXPECT_EQ(shared->watched_count(), 1u);

  // Its first report names the other device.
  HalvesLink link = open_halves_link(shared);
  set_link_reports(link, true);
  pass(5s);
  const std::vector<PendingHalf> pending = shared->pending_halves();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].half.other, device_of(*server_));
  forget_connection_half(link);
  pairs_.clear();
  settle();
  EXPECT_EQ(shared->watched_count(), 0u);
}

TEST_F(ConnectionHalves, TheFirstReportComesFiveSecondsAfterTheWatchStarts) {
  want_reports();
  auto& pair = connect();
  const proto::ConnectionId id = watch(pair.client, device_of(*server_));
  pass(4s);
  EXPECT_TRUE(registry_->pending_halves().empty());
  pass(1s);
  std::optional<proto::Half> first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connection, id);
  EXPECT_EQ(first->other, device_of(*server_));
  EXPECT_EQ(first->way, proto::Way{proto::Way::Direct{}});
  EXPECT_TRUE(first->direct_open);
  EXPECT_TRUE(first->rtt_ms);
  // The direct path leaves through the adapter holding its local address.
  EXPECT_EQ(first->way_leaves_by, proto::LeavesBy::ProbablyOtherVpn);
  EXPECT_EQ(first->internet_leaves_by, proto::LeavesBy::Network);
  EXPECT_EQ(first->state, proto::HalfState::Open);
  EXPECT_GT(first->traffic.tx_bytes, 0u);
  EXPECT_GT(first->traffic.rx_packets, 0u);
}

TEST_F(ConnectionHalves, AQuietConnectionIsSampledWithoutReportsUntilItsRefresh) {
  want_reports();
  auto& pair = connect();
  watch(pair.client, device_of(*server_));
  pass(5s);
  ASSERT_TRUE(take());

  // Routine samples of an unchanged connection make no half and list no adapters; the
  // refresh comes 540 to 600 s after the report. The connection's own packets run on the real
  // clock, so on a loaded machine the tail of its handshake may still move its round trip or
  // traffic enough for a report of its own, which starts the quiet time again: the
  // observation then starts over from that report, once the connection had real time to
  // settle. Each step of the clock is looked at, so a report is taken within a step of it.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "the connection never stayed quiet";
    const int listings = listings_;
    base::Clock::duration quiet{0};
    while (registry_->pending_halves().empty() && quiet < 610s) {
      pass(5s);
      quiet += 5s;
    }
    const std::vector<PendingHalf> pending = registry_->pending_halves();
    ASSERT_EQ(pending.size(), 1u);
    if (!pending[0].refresh) {
      let_connections_settle(200ms);
      continue;
    }
    EXPECT_GE(quiet, 540s);
    EXPECT_LE(quiet, 605s);
    EXPECT_EQ(listings_, listings + 1);
    break;
  }
}

TEST_F(ConnectionHalves, ARoutineSampleReportsAChangeOfTheInternetRoute) {
  want_reports();
  auto& pair = connect();
  watch(pair.client, device_of(*server_));
  pass(5s);
  const std::optional<proto::Half> first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(probes_, 1);

  // The same route again changes nothing. The connection's own packets run on the real clock,
  // so a sample may still report a changed round trip or traffic meanwhile: any such half
  // leaves by the first route, and is taken before the route changes.
  pass(30s, 5s);
  EXPECT_EQ(probes_, 2);
  for (const PendingHalf& pending : registry_->pending_halves()) {
    EXPECT_EQ(pending.half.internet_leaves_by, first->internet_leaves_by);
    ASSERT_TRUE(take());
  }

  route_ = InternetRoute{"Office VPN", proto::LeavesBy::ProbablyOtherVpn};
  pass(30s, 5s);
  EXPECT_EQ(probes_, 3);
  EXPECT_EQ(registry_->internet_route(), route_);
  const std::vector<PendingHalf> pending = registry_->pending_halves();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].routine);
  EXPECT_EQ(pending[0].half.internet_leaves_by, proto::LeavesBy::ProbablyOtherVpn);
}

TEST_F(ConnectionHalves, AConnectionClosedAfterThreeSecondsQueuesOnlyItsShortLivedClosingHalf) {
  want_reports();
  auto& pair = connect();
  const proto::ConnectionId id = watch(pair.client, device_of(*server_));
  pass(3s);
  pair.client.close(0, "");
  settle();
  EXPECT_FALSE(registry_->is_watched(id));
  const std::vector<PendingHalf> pending = registry_->pending_halves();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].short_lived);
  const proto::Half& closing = pending[0].half;
  EXPECT_EQ(closing.connection, id);
  EXPECT_EQ(closing.state, proto::HalfState::Closed);
  // Made from the samples: no adapter was judged, no counter kept.
  EXPECT_EQ(closing.way, proto::Way{proto::Way::Direct{}});
  EXPECT_EQ(closing.way_leaves_by, proto::LeavesBy::Unknown);
  EXPECT_EQ(closing.traffic, proto::Traffic{});
}

TEST_F(ConnectionHalves, CurrentHalvesGiveEveryLiveConnectionFromItsLastSampleEvenWithoutReports) {
  // Reporting stays off: a view of this device's own connections does not wait for reports.
  auto& pair = connect();
  const proto::ConnectionId id = watch(pair.client, device_of(*server_));
  pass(1s);
  const std::vector<proto::Half> halves = registry_->current_halves();
  ASSERT_EQ(halves.size(), 1u);
  EXPECT_EQ(halves[0].connection, id);
  EXPECT_EQ(halves[0].other, device_of(*server_));
  EXPECT_EQ(halves[0].way, proto::Way{proto::Way::Direct{}});
  EXPECT_EQ(halves[0].state, proto::HalfState::Open);
  EXPECT_GT(halves[0].traffic.tx_bytes, 0u);
  EXPECT_TRUE(registry_->pending_halves().empty());

  pair.client.close(0, "");
  settle();
  EXPECT_TRUE(registry_->current_halves().empty());
}

TEST_F(ConnectionHalves, TheWatchEndsWhenTheLastHandleOfItsConnectionGoes) {
  want_reports();
  auto& pair = connect();
  const proto::ConnectionId id = watch(pair.client, device_of(*server_));
  pass(10s, 5s);
  std::optional<proto::Half> first = take();
  ASSERT_TRUE(first);
  pairs_.clear();
  settle();
  EXPECT_FALSE(registry_->is_watched(id));
  // After a report the closing half is that report, closed, and not short-lived.
  std::optional<proto::Half> closing = take();
  ASSERT_TRUE(closing);
  proto::Half want = *first;
  want.state = proto::HalfState::Closed;
  EXPECT_EQ(*closing, want);
}

TEST_F(ConnectionHalves, ReportingOffEmptiesTheQueueAndBackOnEveryConnectionReportsAtOnce) {
  want_reports();
  const proto::ConnectionId a = watch(connect().client, device_of(*server_));
  const proto::ConnectionId b = watch(connect().client, CONTROL);
  pass(5s);
  EXPECT_EQ(registry_->pending_halves().size(), 2u);

  set_link_reports(*link_, false);
  settle();
  EXPECT_FALSE(registry_->reporting());
  EXPECT_TRUE(registry_->pending_halves().empty());
  // Nothing is queued while off, also no closing half.
  pass(5s);
  EXPECT_TRUE(registry_->pending_halves().empty());

  set_link_reports(*link_, true);
  settle();
  const std::vector<PendingHalf> pending = registry_->pending_halves();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending_ids(), (std::vector<proto::ConnectionId>{std::min(a, b), std::max(a, b)}));
  EXPECT_TRUE(pending[0].now && pending[1].now);
}

TEST_F(ConnectionHalves, AReportAskedForAnEndWakesOnlyThatEndsConnections) {
  want_reports();
  watch(connect().client, device_of(*server_));
  const proto::ConnectionId control = watch(connect().client, CONTROL);
  pass(5s);
  ASSERT_TRUE(take());
  ASSERT_TRUE(take());

  const proto::MapDeviceKind stranger{
      proto::MapDeviceKind::Device{transport::SecretKey::generate().value().public_id()}};
  report_halves_now(*registry_, stranger);
  settle();
  EXPECT_TRUE(registry_->pending_halves().empty());

  report_halves_now(*registry_, CONTROL);
  settle();
  EXPECT_EQ(pending_ids(), std::vector<proto::ConnectionId>{control});
  EXPECT_TRUE(registry_->pending_halves()[0].now);
}

TEST_F(ConnectionHalves, TheRouteWatchRunsOnlyWhileReportingIsOn) {
  EXPECT_EQ(registry_->internet_route(), std::nullopt);
  want_reports();
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(registry_->internet_route(), route_);
  pass(29s);
  EXPECT_EQ(probes_, 1);
  pass(1s);
  EXPECT_EQ(probes_, 2);

  set_link_reports(*link_, false);
  settle();
  pass(90s, 10s);
  EXPECT_EQ(probes_, 2);
  // The last route stays known.
  EXPECT_EQ(registry_->internet_route(), route_);

  // A second link's wish counts as well; the switch follows the last link that wants reports.
  HalvesLink other = open_halves_link(registry_);
  set_link_reports(other, true);
  settle();
  EXPECT_EQ(probes_, 3);
  EXPECT_TRUE(registry_->reporting());
  forget_connection_half(other);
  EXPECT_FALSE(registry_->reporting());
}

TEST_F(ConnectionHalves, ALinkWaitsForAHalfAndForTheSendWindow) {
  registry_ = make_registry(HalvesSettings{.max_sends_per_window = 1});
  want_reports();
  auto got = std::make_shared<std::vector<proto::Half>>();
  auto take_two = [](HalvesLink link,
                     std::shared_ptr<std::vector<proto::Half>> out) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      base::Result<proto::Half> half = co_await next_half(link);
      if (!half) {
        co_return;
      }
      out->push_back(std::move(*half));
    }
  };
  transport::testing::spawn(io_.get_executor(), take_two(*link_, got));
  settle();
  EXPECT_TRUE(got->empty());

  proto::Half half;
  half.connection = 1;
  half.other = CONTROL;
  queue_half(*registry_, half, ReportKind::First, false);
  half.connection = 2;
  queue_half(*registry_, half, ReportKind::First, false);
  settle();
  ASSERT_EQ(got->size(), 1u);
  pass(59s);
  EXPECT_EQ(got->size(), 1u);
  pass(1s);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].connection, 2u);
}

TEST_F(ConnectionHalves, LinksWaitingTogetherGetEachHalfOnce) {
  want_reports();
  HalvesLink second = open_halves_link(registry_);
  auto got = std::make_shared<std::vector<proto::Half>>();
  auto take_one = [](HalvesLink link,
                     std::shared_ptr<std::vector<proto::Half>> out) -> asio::awaitable<void> {
    base::Result<proto::Half> half = co_await next_half(std::move(link));
    if (half) {
      out->push_back(std::move(*half));
    }
  };
  // A third wait is cancelled before anything is queued: its place goes to no half.
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, take_one(*link_, got),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  transport::testing::spawn(io_.get_executor(), take_one(*link_, got));
  transport::testing::spawn(io_.get_executor(), take_one(second, got));
  settle();
  cancel.emit(asio::cancellation_type::all);
  settle();

  proto::Half half;
  half.other = CONTROL;
  for (proto::ConnectionId id : {1, 2, 3}) {
    half.connection = id;
    queue_half(*registry_, half, ReportKind::First, false);
  }
  settle();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_NE((*got)[0].connection, (*got)[1].connection);
  EXPECT_EQ(registry_->pending_halves().size(), 1u);
  forget_connection_half(second);
}

} // namespace
} // namespace quorvel::mesh
