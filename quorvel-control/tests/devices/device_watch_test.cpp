#include "quorvel/control/devices/device_watch.h"

#include "../activity_fixture.h"
#include "../control_service_fixture.h"

#include "quorvel/control/devices/watch_intake.h"
#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/transport/testing/captured_log.h"
#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/control_watch_stream.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Event = proto::ControlWatchEvent;
using Upload = proto::ControlWatchUpload;

using testing::eventually;

// A device's side of its watch: reports go up `uploads`, events come down `events`.
struct DeviceWatch {
  transport::SendStream uploads;
  transport::RecvStream events;
};

// Devices that watch the control plane.
class DeviceWatchTest : public testing::ControlServiceFixture {
protected:
  DeviceWatchTest() { exec("UPDATE networks SET reports = 1"); }

  // Opens `client`'s watch on a connection of its own.
  asio::awaitable<base::Result<DeviceWatch>> watch(transport::Endpoint& client) {
    return watch(client, proto::DeviceInfo{});
  }
  asio::awaitable<base::Result<DeviceWatch>> watch(transport::Endpoint& client,
                                                   proto::DeviceInfo info) {
    auto connection = co_await connect(client);
    if (!connection) {
      co_return connection.error();
    }
    connections_.push_back(*connection);
    auto stream = co_await connections_.back().open_bi();
    if (!stream) {
      co_return stream.error();
    }
    auto halves = std::move(*stream).split();
    const base::Bytes request = proto::encode(proto::control_watch_request(info)).value();
    if (auto sent = co_await proto::write_frame(halves.first, request); !sent) {
      co_return sent.error();
    }
    co_return DeviceWatch{std::move(halves.first), std::move(halves.second)};
  }

  // The next event; none once the stream ended.
  static asio::awaitable<std::optional<Event>> next(DeviceWatch& watch) {
    base::Result<Event> event = co_await proto::receive_typed_message<Event>(watch.events);
    if (!event) {
      co_return std::nullopt;
    }
    co_return std::move(*event);
  }

  static asio::awaitable<base::Result<void>> upload(DeviceWatch& watch, const Upload& report) {
    co_return co_await proto::send_typed_message(watch.uploads, report);
  }
};

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
Upload addrs_upload(proto::DeviceAddrs addrs) {
  return Upload{Upload::Addrs{std::move(addrs)}};
}
Upload audit_upload(std::vector<proto::SignedRecord> records = {}) {
  return Upload{Upload::Audit{std::move(records)}};
}
Upload half_upload(proto::Half half) {
  return Upload{Upload::Half{std::move(half)}};
}
Event cursor_event(std::uint64_t log, std::uint64_t seq) {
  return Event{Event::AuditCursor{log, seq, true}};
}
Event removed_event() {
  return Event{Event::Removed{}};
}
Event refused_event(proto::ControlErrorCode code, std::string_view text) {
  return Event{Event::Refused{{code, std::string(text)}}};
}
Event report_now_event(proto::MapDeviceKind other) {
  return Event{Event::ReportNow{std::move(other)}};
}
Event not_enrolled_event() {
  return Event{
      Event::Refused{{proto::ControlErrorCode::NotEnrolled, std::string(NOT_ENROLLED_TEXT)}}};
}
proto::DeviceAddrs reported_addrs() {
  return {{"https://r1.example", "https://r\x01.example", "https://r2.example",
           "https://r3.example", std::string(257, 'r'), "https://r4.example", "https://r5.example"},
          {"192.0.2.1:4000", "192.0.2.2", "[2001:db8::1]:5000"}};
}
proto::DeviceAddrs direct_addrs(std::string direct) {
  proto::DeviceAddrs addrs;
  addrs.direct.push_back(std::move(direct));
  return addrs;
}
proto::DeviceAddrs kept_addrs() {
  return {{"https://r1.example", "https://r2.example", "https://r3.example", "https://r4.example"},
          {"192.0.2.1:4000", "[2001:db8::1]:5000"}};
}
proto::DeviceInfo long_info() {
  return {std::string(255, 'h') + "\xc3\xa9", "li\nnux", "x86_64", "2.0"};
}
proto::DeviceInfo cleaned_info() {
  return {std::string(255, 'h'), "linux", "x86_64", "2.0"};
}
proto::Way relayed_way(std::string relay) {
  return proto::Way{proto::Way::Relayed{std::move(relay)}};
}

proto::MapDeviceKind watched_end(const crypto::EndpointId& id) {
  return proto::MapDeviceKind{proto::MapDeviceKind::Device{id}};
}
proto::ControlRequestEnvelope report_now_request(const crypto::EndpointId& device,
                                                 proto::MapDeviceKind other) {
  return {proto::CONTROL_REQUEST_VERSION,
          {proto::ControlRequest::ReportNow{device, std::move(other)}}};
}
proto::ControlReply report_now_reply(std::vector<proto::ReportNowAnswer> answers) {
  return proto::ControlReply{proto::ControlReply::ReportNow{std::move(answers)}};
}

const Event::Fleet* fleet_of(const std::optional<Event>& event) {
  return event ? std::get_if<Event::Fleet>(&event->value) : nullptr;
}

TEST_F(DeviceWatchTest, AMachineGetsItsFleetAndCursorThenOnlyChangesThenItsRemoval) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client();
    enrol(box, "box");
    transport::Endpoint laptop = co_await client();
    enrol(laptop, "laptop", "client");
    // Control characters go, and each text is cut at a character boundary.
    auto watched = co_await watch(box, long_info());
    CO_ASSERT_TRUE(watched);

    std::optional<Event> first = co_await next(*watched);
    const Event::Fleet* fleet = fleet_of(first);
    CO_ASSERT_TRUE(fleet != nullptr);
    EXPECT_EQ(fleet->network, "office");
    EXPECT_EQ(fleet->device.name, "box");
    EXPECT_TRUE(fleet->device.online);
    EXPECT_EQ(fleet->device.info, cleaned_info());
    EXPECT_TRUE(fleet->reports && fleet->reports->on && fleet->reports->log);
    EXPECT_TRUE(fleet->run_as.empty());
    std::optional<Event> cursor = co_await next(*watched);
    CO_ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, cursor_event(0, 1));

    // Announcements of another network, and of its own without a visible change, send
    // nothing: the next event is the one of the rename.
    announce_network_change(*control_->live(), testing::HOME);
    announce_network_change(*control_->live(), testing::HOME);
    announce_network_change(*control_->live(), testing::OFFICE);
    set(box.id(), "name = 'box-2'");
    announce_network_change(*control_->live(), testing::OFFICE);
    std::optional<Event> renamed = co_await next(*watched);
    CO_ASSERT_TRUE(fleet_of(renamed) != nullptr);
    EXPECT_EQ(fleet_of(renamed)->device.name, "box-2");

    // Falling behind the channel counts as a change.
    set(box.id(), "name = 'box-3'");
    for (std::size_t i = 0; i < CHANNEL_SLOTS + 10; ++i) {
      announce_network_change(*control_->live(), testing::HOME);
    }
    std::optional<Event> lagged = co_await next(*watched);
    CO_ASSERT_TRUE(fleet_of(lagged) != nullptr);
    EXPECT_EQ(fleet_of(lagged)->device.name, "box-3");

    remove_device(box.id());
    announce_network_change(*control_->live(), testing::OFFICE);
    std::optional<Event> removed = co_await next(*watched);
    CO_ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, removed_event());
    (void)co_await watched->uploads.finish();
    EXPECT_FALSE(co_await next(*watched));
    // The watch ended: the device is offline and its stream out of the registry.
    EXPECT_TRUE(co_await eventually([&] {
      return !control_->live()->presence.is_online(box.id()) &&
             control_->live()->streams.of(box.id()).empty();
    }));
  });
}

TEST_F(DeviceWatchTest, APersonsDeviceGetsNoCursorAndItsAddressesAreFiltered) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint laptop = co_await client();
    enrol(laptop, "laptop", "client");
    auto watched = co_await watch(laptop);
    CO_ASSERT_TRUE(watched);
    CO_ASSERT_TRUE(fleet_of(co_await next(*watched)) != nullptr);

    CO_ASSERT_TRUE(co_await upload(*watched, addrs_upload(reported_addrs())));
    const proto::DeviceAddrs kept = kept_addrs();
    EXPECT_TRUE(
        co_await eventually([&] { return control_->live()->addrs.get(laptop.id()) == kept; }));
    // New addresses are announced, so the device's own Fleet shows them; no AuditCursor came
    // before it.
    std::optional<Event> after = co_await next(*watched);
    CO_ASSERT_TRUE(fleet_of(after) != nullptr);
    EXPECT_EQ(fleet_of(after)->device.addrs, kept);

    // A shipment of activity records from a person's device ends the watch.
    clock_.advance(ADDRS_PAUSE);
    CO_ASSERT_TRUE(co_await upload(*watched, audit_upload()));
    EXPECT_FALSE(co_await next(*watched));
  });
}

TEST_F(DeviceWatchTest, ADeviceKeepsEightWatchesAndItsAddressChangesReachItsNetworkOnceASecond) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint laptop = co_await client();
    enrol(laptop, "laptop", "client");
    std::vector<DeviceWatch> watches;
    for (int i = 0; i < 8; ++i) {
      auto watched = co_await watch(laptop);
      CO_ASSERT_TRUE(watched);
      CO_ASSERT_TRUE(fleet_of(co_await next(*watched)) != nullptr);
      watches.push_back(std::move(*watched));
    }
    auto ninth = co_await watch(laptop);
    CO_ASSERT_TRUE(ninth);
    EXPECT_EQ(co_await next(*ninth), refused_event(proto::ControlErrorCode::Busy,
                                                   "too many requests; try again in a minute"));
    EXPECT_FALSE(co_await next(*ninth));

    // Every watch reports other addresses at once: the network hears of it once now, and once
    // more a second later, whatever came between.
    base::BroadcastReceiver<std::string> changes =
        control_->live()->changes.subscribe(co_await asio::this_coro::executor);
    // Announcements from the first one on, until none came for a while.
    auto announced = [&]() -> asio::awaitable<std::size_t> {
      if (!co_await changes.next()) {
        co_return 0;
      }
      std::size_t count = 1;
      for (;;) {
        auto raced = co_await (changes.next() || testing::settle());
        if (raced.index() == 1 || !std::get<0>(raced)) {
          co_return count;
        }
        ++count;
      }
    };
    for (std::size_t i = 0; i < watches.size(); ++i) {
      const std::string direct = fmt::format("192.0.2.{}:4000", i + 1);
      CO_ASSERT_TRUE(co_await upload(watches[i], addrs_upload(direct_addrs(direct))));
    }
    EXPECT_EQ(co_await announced(), 1u);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(co_await announced(), 1u);
  });
}

TEST_F(DeviceWatchTest, AWatchThatCannotStartSaysWhyAndOnlyNotEnrolledReadsAsRemoval) {
  run([&]() -> asio::awaitable<void> {
    const Event storage_error =
        refused_event(proto::ControlErrorCode::Internal, proto::CONTROL_STORAGE_ERROR);
    struct Case {
      const char* what;
      // Enrols the device, or not, and breaks what its watch reads.
      std::function<void(const transport::Endpoint&)> prepare;
      Event refused;
    };
    // Each case breaks more of the store than the one before it.
    const std::vector<Case> cases{
        {"a device that is not enrolled", [](const transport::Endpoint&) {}, not_enrolled_event()},
        {"a device whose first Fleet cannot be read",
         [&](const transport::Endpoint& device) {
           enrol(device, "box");
           exec("DROP TABLE rules");
         },
         storage_error},
        {"a device whose row cannot be read",
         [&](const transport::Endpoint& device) {
           enrol(device, "box-2");
           exec("DROP TABLE device_tags");
         },
         storage_error},
    };
    for (const Case& test : cases) {
      SCOPED_TRACE(test.what);
      transport::Endpoint device = co_await client();
      test.prepare(device);
      auto watched = co_await watch(device);
      CO_ASSERT_TRUE(watched);
      std::optional<Event> first = co_await next(*watched);
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(*first, test.refused);
      EXPECT_FALSE(co_await next(*watched));
    }
  });
}

proto::Half half_with(const crypto::EndpointId& other, proto::ConnectionId connection,
                      std::string relay = "") {
  proto::Half half;
  half.connection = connection;
  half.other.value = proto::MapDeviceKind::Device{other};
  if (!relay.empty()) {
    half.way.value = proto::Way::Relayed{std::move(relay)};
  }
  return half;
}

// The body of a frame of kind `index` with `size` bytes.
base::Bytes frame_of_kind(std::uint8_t index, std::size_t size) {
  base::Bytes body(size, 0);
  body[0] = index;
  return body;
}

TEST_F(DeviceWatchTest, HalvesAreKeptWithinTheDevicesBucketAndLaterKindsAreSkipped) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client();
    enrol(box, "box");
    transport::Endpoint peer = co_await client();
    enrol(peer, "peer");
    base::BroadcastReceiver<ReportedHalf> live =
        control_->live()->halves.subscribe(co_await asio::this_coro::executor);
    auto watched = co_await watch(box);
    CO_ASSERT_TRUE(watched);
    CO_ASSERT_TRUE(fleet_of(co_await next(*watched)) != nullptr);
    CO_ASSERT_TRUE(co_await next(*watched)); // AuditCursor

    // A frame of a later kind and an oversize half each cost a token and are skipped; the
    // stream goes on.
    CO_ASSERT_TRUE(co_await proto::write_frame(watched->uploads, frame_of_kind(3, 10)));
    CO_ASSERT_TRUE(
        co_await upload(*watched, half_upload(half_with(peer.id(), 1, std::string(5000, 'r')))));
    const double burst = control_->limits().halves->device_rate().burst;
    const auto sent = static_cast<int>(burst) - 2;
    for (int i = 0; i < sent + 1; ++i) {
      CO_ASSERT_TRUE(co_await upload(
          *watched, half_upload(half_with(peer.id(), 100 + i, std::string(300, 'a')))));
    }
    std::vector<proto::ConnectionId> received;
    for (int i = 0; i < sent; ++i) {
      auto item = co_await live.next();
      CO_ASSERT_TRUE(item && std::holds_alternative<ReportedHalf>(*item));
      const ReportedHalf& got = std::get<ReportedHalf>(*item);
      EXPECT_EQ(got.device, box.id());
      // The relay text is cut before it goes on.
      EXPECT_EQ(got.half.way, relayed_way(std::string(256, 'a')));
      received.push_back(got.half.connection);
    }
    EXPECT_EQ(received.front(), 100u);
    EXPECT_EQ(received.back(), static_cast<proto::ConnectionId>(100 + sent - 1));
    EXPECT_EQ(control_->live()->streams.of(box.id()).front().reports->load(), true);

    // Kept in the store under the stream's number.
    auto stored = co_await base::run_blocking(control_->store().strand, [&] {
      return read_stored_half(*control_->store().store, box.id(), 100, peer.id().view());
    });
    CO_ASSERT_TRUE(stored && *stored);

    // The bucket refills on the clock: two seconds give one more half.
    clock_.advance(std::chrono::seconds(2));
    CO_ASSERT_TRUE(co_await upload(*watched, half_upload(half_with(peer.id(), 500))));
    auto refilled = co_await live.next();
    CO_ASSERT_TRUE(refilled && std::holds_alternative<ReportedHalf>(*refilled));
    EXPECT_EQ(std::get<ReportedHalf>(*refilled).half.connection, 500u);
  });
}

// A machine's key, whose endpoint also signs its activity records.
std::array<std::uint8_t, 32> machine_seed() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5a);
  return seed;
}
const mesh::SigningKeys& machine_keys() {
  static const mesh::SigningKeys keys{crypto::Ed25519SecretKey::from_bytes(machine_seed()).value(),
                                      crypto::ml_dsa_65_key_pair_from_seed(machine_seed())};
  return keys;
}

// `count` records of `log` in one shipment.
Upload shipment(testing::DeviceLog& log, std::size_t count) {
  std::vector<proto::SignedRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back(log.next(1000 + i));
  }
  return audit_upload(std::move(records));
}

TEST_F(DeviceWatchTest, AMachinesActivityComesInShipmentsOfAtMost256Records) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box =
        co_await client(transport::SecretKey::from_bytes(machine_seed()).value());
    CO_ASSERT_TRUE(box.id() == machine_keys().id());
    enrol(box, "box");
    auto watched = co_await watch(box);
    CO_ASSERT_TRUE(watched);
    CO_ASSERT_TRUE(fleet_of(co_await next(*watched)) != nullptr);
    CO_ASSERT_TRUE(co_await next(*watched)); // AuditCursor

    const auto stored = [&] {
      return db_
          .execAndGet("SELECT COUNT(*) FROM audit WHERE source = '" + box.id().to_string() + "'")
          .getInt64();
    };
    testing::DeviceLog log(machine_keys());
    CO_ASSERT_TRUE(co_await upload(*watched, shipment(log, MAX_AUDIT_SHIPMENT)));
    EXPECT_TRUE(co_await eventually([&] { return stored() == 256; }));

    // A record that the machine did not sign is refused, and the refusal is in the activity.
    testing::DeviceLog forged(testing::peer_keys());
    CO_ASSERT_TRUE(co_await upload(*watched, shipment(forged, 1)));
    const std::string refused =
        "refused 1 audit record(s) from box that are not signed with its key";
    EXPECT_TRUE(co_await eventually([&] {
      const std::vector<std::string> texts = testing::control_records(db_);
      return std::ranges::find(texts, refused) != texts.end();
    }));

    // One record more than a shipment holds ends the watch, and none of them is kept.
    CO_ASSERT_TRUE(co_await upload(*watched, shipment(log, MAX_AUDIT_SHIPMENT + 1)));
    EXPECT_FALSE(co_await next(*watched));
    EXPECT_EQ(stored(), 256);
  });
}

TEST_F(DeviceWatchTest, AnAdminsReportNowReachesTheWatchOfAMachineOnceItReportsHalves) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client();
    enrol(box, "box");
    transport::Endpoint peer = co_await client();
    enrol(peer, "peer");
    transport::Endpoint admin = co_await client();
    enrol(admin, "ada-laptop", "client");
    set(admin.id(), "role = 'admin'");
    auto asking = co_await connect(admin);
    CO_ASSERT_TRUE(asking);
    connections_.push_back(*asking);
    auto watched = co_await watch(box);
    CO_ASSERT_TRUE(watched);
    CO_ASSERT_TRUE(fleet_of(co_await next(*watched)) != nullptr);
    CO_ASSERT_TRUE(co_await next(*watched)); // AuditCursor

    const base::Bytes report_now =
        testing::encoded(report_now_request(box.id(), watched_end(peer.id())));
    using enum proto::ReportNowResult;
    // Until its first half the machine's program reads as one that cannot be asked.
    std::optional<proto::ControlReply> before = co_await ask(*asking, report_now);
    CO_ASSERT_TRUE(before);
    EXPECT_EQ(*before, report_now_reply({{box.id(), TooOld}, {peer.id(), Offline}}));

    CO_ASSERT_TRUE(co_await upload(*watched, half_upload(half_with(peer.id(), 1))));
    EXPECT_TRUE(co_await eventually(
        [&] { return control_->live()->streams.of(box.id()).front().reports->load(); }));
    std::optional<proto::ControlReply> after = co_await ask(*asking, report_now);
    CO_ASSERT_TRUE(after);
    EXPECT_EQ(*after, report_now_reply({{box.id(), Sent}, {peer.id(), Offline}}));
    std::optional<Event> asked = co_await next(*watched);
    CO_ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, report_now_event(watched_end(peer.id())));
  });
}

// A stop of the control plane ends live watches, of a machine and of a person's device, in
// whatever wait it finds them: the machine's watch waits for the store in a refresh while its
// side tasks have a queue of changes for it, the person's waits for the device. The watches
// end as stopped, with nothing logged as a failure.
TEST_F(DeviceWatchTest, AStopEndsLiveWatchesQuietly) {
  transport::testing::CapturedLog log("error");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client();
    enrol(box, "box");
    transport::Endpoint laptop = co_await client();
    enrol(laptop, "laptop", "client");
    auto machine = co_await watch(box);
    CO_ASSERT_TRUE(machine);
    CO_ASSERT_TRUE(fleet_of(co_await next(*machine)) != nullptr);
    CO_ASSERT_TRUE(co_await next(*machine)); // AuditCursor
    auto person = co_await watch(laptop);
    CO_ASSERT_TRUE(person);
    CO_ASSERT_TRUE(fleet_of(co_await next(*person)) != nullptr);
    CO_ASSERT_TRUE(co_await upload(*machine, addrs_upload(direct_addrs("192.0.2.1:4000"))));
    co_await testing::settle();

    // The store is busy: the refreshes wait for it, and the changes pile up behind them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(control_->store().strand, [released] { released.wait(); });
    for (std::size_t i = 0; i < CHANNEL_SLOTS / 2; ++i) {
      announce_network_change(*control_->live(), testing::OFFICE);
    }
    co_await testing::settle();
    std::optional<std::size_t> abandoned;
    auto stopping = [&]() -> asio::awaitable<void> {
      abandoned = co_await router_->shutdown(std::chrono::seconds(1));
    };
    asio::co_spawn(co_await asio::this_coro::executor, stopping(), asio::detached);
    co_await testing::settle();
    release.set_value();
    CO_ASSERT_TRUE(co_await eventually([&] { return abandoned.has_value(); }));
    EXPECT_EQ(*abandoned, 0u);
    for (DeviceWatch* watched : {&*machine, &*person}) {
      while (co_await next(*watched)) {
      }
    }
  });
  EXPECT_EQ(log.lines_with("bug:"), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("the program failed"), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("failed"), std::vector<std::string>{});
}

// Regression: the stop came while the task that follows the changes was between two waits, and
// reaches each task of the watch's side only once; the task then woke to a change and sent it
// on the queue that the watch had filled, the watch ended, and nobody was left to empty it.
TEST_F(DeviceWatchTest, AChangeThatComesWithTheStopLeavesNoTaskSendingOnAFullQueue) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto bound = own_plane_node(executor, std::string(proto::CONTROL_PROTOCOL));
    CO_ASSERT_TRUE(bound);
    transport::Endpoint plane = *bound;
    transport::Endpoint laptop = co_await client();
    enrol(laptop, "laptop", "client");
    auto pair = co_await transport::testing::connect_pair(laptop, plane,
                                                          std::string(proto::CONTROL_PROTOCOL));
    CO_ASSERT_TRUE(pair);
    auto opened = co_await pair->client.open_bi();
    CO_ASSERT_TRUE(opened);
    auto halves = std::move(*opened).split();
    DeviceWatch device{std::move(halves.first), std::move(halves.second)};
    const base::Bytes request = proto::encode(proto::control_watch_request({})).value();
    CO_ASSERT_TRUE(co_await proto::write_frame(device.uploads, request));
    auto accepted = co_await pair->server.accept_bi();
    CO_ASSERT_TRUE(accepted);
    auto served = std::move(*accepted).split();
    CO_ASSERT_TRUE(co_await proto::read_frame(served.second, proto::MAX_FRAME_LEN));
    auto tasks = std::make_shared<base::StopSource>(executor);
    WatchParts parts{control_->store(), clock_, control_->live(), control_->limits(),
                     control_->identity()};
    tasks->spawn("a device's watch",
                 serve_device_watch(std::move(parts), laptop.id(), {}, std::move(served.first),
                                    std::move(served.second)),
                 [tasks](const base::Result<void>&) {});
    CO_ASSERT_TRUE(fleet_of(co_await next(device)) != nullptr);

    // The store is busy: the watch waits on it for the first change, and the next ones fill its
    // queue (behind the wake of the device's arrival) while the follower waits for more.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(control_->store().strand, [released] { released.wait(); });
    announce_network_change(*control_->live(), testing::OFFICE);
    co_await testing::settle();
    for (std::size_t i = 1; i < WATCH_REPORT_SLOTS; ++i) {
      announce_network_change(*control_->live(), testing::OFFICE);
    }
    co_await testing::settle();
    // The stop is on its way to the watch's tasks (the stopping starts at once) when one more
    // change wakes the follower: the change reaches it after the stop did.
    std::optional<std::size_t> abandoned;
    auto stopping = [&]() -> asio::awaitable<void> {
      abandoned = co_await tasks->stop(clock_, std::chrono::seconds(1));
    };
    asio::co_spawn(executor, stopping(), asio::detached);
    announce_network_change(*control_->live(), testing::OFFICE);
    release.set_value();

    // The clock stands still: the watch ends by the stop alone.
    const bool ended = co_await eventually([&] { return abandoned.has_value(); });
    EXPECT_TRUE(ended);
    if (!ended) {
      // The stop gives up, so that the test ends.
      clock_.advance(std::chrono::seconds(1));
      CO_ASSERT_TRUE(co_await eventually([&] { return abandoned.has_value(); }));
    }
    EXPECT_EQ(abandoned, std::optional<std::size_t>(0));
    co_await plane.close();
  });
}

} // namespace
} // namespace quorvel::control
