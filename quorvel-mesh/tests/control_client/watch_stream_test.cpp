// The device's side of the control watch on loopback: events and their failures as the views
// get them, rules changes that come without a frame, a silent control plane, and the reports
// wish of the link.

#include "quorvel/mesh/control_client/watch_stream.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_tasks.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Event = proto::ControlWatchEvent;
using NextResult = base::Result<std::optional<Event>>;

// Plays both ends of a control watch in one io_context: a connected loopback pair with one two-way
// stream, on which the test writes frames as the control plane. A spawned reader takes the
// device's receiving half and feeds queue_, and next() or quiet_for() asks next_watch_event for
// what comes next. That call runs on a manual clock, so a deadline passes when a test asks for
// silence. The later tests hand the device's sending half to the reports task, check the
// registry's reporting state against the rules and the announced wish, and stop the task at many
// points of a write.
constexpr std::string_view WATCH_PROTOCOL = "quorvel/test/1";

// Keepers outlive the fixture that opened them, so fresh random ids keep one test from naming the
// same pair as another.
proto::EndpointId random_id() {
  crypto::EndpointId::Array bytes{};
  crypto::random_bytes(bytes);
  return proto::EndpointId(bytes);
}

// Each call draws a new device id, so two snapshots with the same network name still differ. A
// test that compares devices has to hold on to the event it sent.
Event fleet(std::string network) {
  Event::Fleet snapshot;
  snapshot.network = std::move(network);
  proto::Device nas;
  nas.id = random_id();
  nas.name = "nas";
  nas.tags = {"tag:storage"};
  nas.access = "exec, shell";
  snapshot.devices = {nas};
  return Event{snapshot};
}

// The process keeps its rules keepers, and with them the pool they write files on, for good.
asio::thread_pool& keeper_files() {
  // A function-local static outlives the fixtures. As a fixture member the pool would be gone
  // while a keeper could still want to write on it.
  static asio::thread_pool pool(1);
  return pool;
}

class WatchStreamTest : public ::testing::Test {
protected:
  // run() answers in two layers: the outer one says whether the coroutine ended, the inner one is
  // the coroutine's own result. Both are checked wherever it is used here.
  WatchStreamTest() {
    auto pair = transport::testing::run(io_, connect());
    EXPECT_TRUE(pair && *pair);
    pair_ = std::move(**pair);
    auto streams = transport::testing::run(io_, open_streams());
    EXPECT_TRUE(streams && *streams);
    // The reader owns the receiving half from here on. Its own result is dropped because the tests
    // read a failure of the stream through next().
    base::spawn(io_.get_executor(), "watch reader",
                run_watch_reader(std::move(*device_recv_), pair_->client, queue_.sender()),
                [](base::Result<void>) {});
  }

  // Everything that holds the connection is let go before the endpoints close, and the drain comes
  // last: it can find leftover work only after each owner has gone.
  ~WatchStreamTest() override {
    device_send_.reset();
    device_recv_.reset();
    control_send_.reset();
    control_recv_.reset();
    {
      // Moving the queue into a local destroys its contents at the end of this block. The member
      // itself would go only after the destructor's body, which is too late for the drain below.
      WatchEventQueue dropped = std::move(queue_);
    }
    pair_.reset();
    transport::testing::run(io_, close_all(device_, control_));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  asio::awaitable<base::Result<transport::testing::ConnectedPair>> connect() {
    return transport::testing::connect_pair(device_, control_, std::string(WATCH_PROTOCOL));
  }

  // The device opens the stream and says something, so that the control plane sees it.
  asio::awaitable<base::Result<void>> open_streams() {
    auto opened = co_await pair_->client.open_bi();
    if (!opened) {
      co_return std::move(opened.error());
    }
    auto halves = std::move(*opened).split();
    // This one-byte frame stays unread in control_recv_. A test that reads uploads from there has
    // to take it off first.
    const base::Bytes hello{1};
    auto said = co_await proto::write_frame(halves.first, hello);
    if (!said) {
      co_return said;
    }
    device_send_ = std::move(halves.first);
    device_recv_ = std::move(halves.second);
    auto accepted = co_await pair_->server.accept_bi();
    if (!accepted) {
      co_return std::move(accepted.error());
    }
    auto control_halves = std::move(*accepted).split();
    control_send_ = std::move(control_halves.first);
    control_recv_ = std::move(control_halves.second);
    co_return base::ok();
  }

  // The write runs to its end before this returns, so events arrive in the order of the calls. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void send(const Event& event) {
    auto body = proto::encode(event);
    ASSERT_TRUE(body);
    auto written = transport::testing::run(io_, proto::write_frame(*control_send_, *body));
    ASSERT_TRUE(written && *written);
  }

  // Waits for what the control plane sent: the clock stands still, so only real network work
  // (or its failure) ends the call.
  NextResult next() { return ask(std::nullopt); }

  // Asks while the control plane says nothing: once the call has had its chance at real work,
  // the clock moves past `limit`.
  NextResult quiet_for(base::Clock::duration limit) { return ask(limit); }

  // The answer has three outcomes: an error means the watch has ended, an empty optional means
  // that nothing came before the deadline, and otherwise there is an event. A call that hangs is
  // turned into an error too.
  NextResult ask(std::optional<base::Clock::duration> quiet_limit) {
    auto result = transport::testing::run(io_, next_within(quiet_limit));
    if (!result) {
      return base::Error("the call did not end");
    }
    return std::move(*result);
  }

  asio::awaitable<NextResult> next_within(std::optional<base::Clock::duration> quiet_limit) {
    auto executor = co_await asio::this_coro::executor;
    // Without a quiet limit the deadline lies 60 s ahead on a clock that nobody moves during the
    // call, so it cannot pass.
    const auto limit = quiet_limit.value_or(60s);
    auto asking =
        next_watch_event(queue_, pair_->client, view_, changes_, clock_, clock_.now() + limit);
    // The asking runs as a task of its own, so the slot for its result is shared: it stays valid
    // for whichever of the two coroutines ends last.
    auto outcome = std::make_shared<std::optional<NextResult>>();
    transport::testing::spawn(executor, keep(std::move(asking), outcome));
    // Each post puts this coroutine behind the handlers that are already waiting, so they run
    // first. An event that is already on its way is thus taken before the clock moves.
    for (int round = 0; round < 2000 && !*outcome; ++round) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    asio::steady_timer pause(executor);
    // Every pass moves the clock by the whole limit. For quiet_for(60s) the first pass lands
    // exactly on the deadline, and a second one, if the task needs more than the pause to finish,
    // goes to 120 s. The clock can therefore end up further on than the limit.
    while (!*outcome) {
      if (quiet_limit) {
        clock_.advance(*quiet_limit);
      }
      // This timer runs on real time. It lets the io_context wait for the sockets instead of
      // spinning.
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return std::move(**outcome);
  }

  // Both parameters are taken by value, so the spawned coroutine's frame owns them after the
  // caller has moved on.
  static asio::awaitable<void> keep(asio::awaitable<NextResult> task,
                                    std::shared_ptr<std::optional<NextResult>> outcome) {
    *outcome = co_await std::move(task);
  }

  static asio::awaitable<void> close_all(transport::Endpoint device, transport::Endpoint control) {
    co_await device.close();
    co_await control.close();
  }

  // Runs from the initializers of device_ and control_, so it may use only members declared above
  // them, which means io_.
  transport::Endpoint bind() {
    auto endpoint = transport::Endpoint::bind(
        io_.get_executor(), *DeviceKey::generate()->transport_key(),
        transport::testing::loopback_config({std::string(WATCH_PROTOCOL)}));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  asio::io_context io_;
  base::ManualClock clock_;
  transport::Endpoint device_ = bind();
  transport::Endpoint control_ = bind();
  std::optional<transport::testing::ConnectedPair> pair_;
  std::optional<transport::SendStream> device_send_;
  std::optional<transport::RecvStream> device_recv_;
  std::optional<transport::SendStream> control_send_;
  std::optional<transport::RecvStream> control_recv_;
  // Has to stand above view_ and changes_, which are both built from it.
  std::shared_ptr<RulesKeeper> keeper_ =
      open_rules_keeper(random_id(), random_id(), keeper_files());
  NetworkViewState view_{keeper_, random_id(), nullptr};
  // The subscription exists before a test's body starts, so a change that is signalled ahead of
  // next() is still found by it.
  base::BroadcastReceiver<std::uint64_t> changes_ = keeper_->subscribe(io_.get_executor());
  WatchEventQueue queue_{io_.get_executor()};
};

TEST_F(WatchStreamTest, EventsComeInOrderAndTheEndOfTheStreamEndsTheWatch) {
  const Event snapshot = fleet("one");
  send(snapshot);
  send(Event{Event::AuditCursor{1, 2, false}});
  auto first = next();
  ASSERT_TRUE(first && *first) << (first ? "no event" : first.error().chain_text());
  ASSERT_TRUE(std::holds_alternative<Event::Fleet>((*first)->value));
  // A network without signed rules: the control plane's devices as they came.
  EXPECT_EQ(std::get<Event::Fleet>((*first)->value).devices,
            std::get<Event::Fleet>(snapshot.value).devices);
  // The call that returned the snapshot also stored it in the view; a later rules change is merged
  // into that copy.
  ASSERT_NE(view_.latest_snapshot(), nullptr);
  auto second = next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (Event{Event::AuditCursor{1, 2, false}}));

  ASSERT_TRUE(transport::testing::run(io_, control_send_->finish()));
  // Asked twice because the end has to last: the second call must give the same error again
  // instead of waiting for a frame.
  for (int call = 0; call < 2; ++call) {
    auto ended = next();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().chain_text(), WATCH_STREAM_ENDED_TEXT);
  }
}

TEST_F(WatchStreamTest, AFrameOverTheLimitEndsTheWatchWithTheReadersText) {
  // The length is big-endian: 0x01000001 is 16777217, one byte more than 16 MiB. No body follows,
  // so the reader has to fail on the header alone.
  const std::array<std::uint8_t, 4> header = {0x01, 0x00, 0x00, 0x01};
  auto written = transport::testing::run(
      io_, asio::async_write(*control_send_, asio::buffer(header), asio::use_awaitable));
  ASSERT_TRUE(written);
  auto failed = next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(),
            "watch stream: a frame of 16777217 bytes exceeds the limit");
}

TEST_F(WatchStreamTest, AClosedConnectionNamesItsReason) {
  // The test has two anchors, the fixed opening of the text and the reason given here, and leaves
  // open what stands between them.
  pair_->server.close(4001, "moving house");
  auto failed = next();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain_text().starts_with("control plane closed the connection: "))
      << failed.error().chain_text();
  EXPECT_NE(failed.error().chain_text().find("moving house"), std::string::npos);
}

TEST_F(WatchStreamTest, ASilentControlPlaneGivesNoEventAndTheWatchGoesOn) {
  // Running into the deadline is a success with an empty optional, not an error. The next call
  // works on the same queue and must still get the frame that is sent afterwards.
  auto quiet = quiet_for(60s);
  ASSERT_TRUE(quiet) << quiet.error().chain_text();
  EXPECT_FALSE(*quiet);
  send(fleet("later"));
  auto event = next();
  ASSERT_TRUE(event && *event);
  EXPECT_EQ(std::get<Event::Fleet>((*event)->value).network, "later");
}

TEST_F(WatchStreamTest, ARulesChangeMergesTheKeptSnapshotAgain) {
  // Before any snapshot, a change is only noted.
  keeper_->signal_change();
  // The change may wake the call but must not end it: it waits on to the deadline and comes back
  // empty.
  auto quiet = quiet_for(60s);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);

  send(fleet("kept"));
  auto first = next();
  ASSERT_TRUE(first && *first);
  keeper_->signal_change();
  // No frame was sent since the last call, so this event can come only from the snapshot that the
  // view kept.
  auto again = next();
  ASSERT_TRUE(again && *again) << (again ? "no event" : again.error().chain_text());
  EXPECT_EQ(std::get<Event::Fleet>((*again)->value).network, "kept");
}

// The reports task against a registry of the test: the link's wish follows the signed rules
// before the control plane's, and goes with the task.
class WatchReportsTest : public WatchStreamTest {
protected:
  // Both executors are io_, so settle() reaches the registry's work as well. With no adapters and
  // no route the result does not depend on the machine that runs the test.
  std::shared_ptr<HalvesRegistry> registry_ = HalvesRegistry::create(HalvesRuntime{
      .executor = io_.get_executor(),
      .blocking = io_.get_executor(),
      .clock = &clock_,
      .list_adapters = []() -> base::Result<std::vector<sys::Adapter>> {
        return std::vector<sys::Adapter>{};
      },
      .probe_route = []() -> std::optional<InternetRoute> { return std::nullopt; },
  });
  // Shares the keeper with view_ but has a registry, which view_ was given as null.
  NetworkViewState reporting_view_{keeper_, random_id(), registry_};

  void settle() { transport::testing::run(io_, settle_now()); }
  // Gives ready handlers 200 turns without letting real time pass on purpose. A chain that needs
  // more turns would look to the tests like no change at all.
  static asio::awaitable<void> settle_now() {
    auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < 200; ++round) {
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  // Puts a new Known in place instead of altering the one that others may hold. The state is
  // changed before the signal, so that a woken task reads the new rules.
  void rules_with_reports(bool on) {
    auto known = std::make_shared<Known>();
    known->document.reports = proto::Reports{on, false};
    keeper_->change_state([&](KeeperState& state) { state.known = known; });
    keeper_->signal_change();
  }
};

TEST_F(WatchReportsTest, TheLinksWishFollowsTheRulesAndEndsWithTheTask) {
  base::StopSource tasks(io_.get_executor());
  WatchUploads uploads(io_.get_executor(), std::move(*device_send_));
  tasks.spawn("watch reports", run_watch_reports(std::move(uploads), registry_, keeper_,
                                                 reporting_view_.announced_reports()));
  settle();
  EXPECT_FALSE(registry_->reporting());

  // The keeper has no known rules yet, so the control plane's wish decides alone.
  reporting_view_.announced_reports().set(proto::Reports{true, false});
  settle();
  EXPECT_TRUE(registry_->reporting());
  // Rules that turn reports off win over the control plane's wish.
  rules_with_reports(false);
  settle();
  EXPECT_FALSE(registry_->reporting());
  rules_with_reports(true);
  settle();
  EXPECT_TRUE(registry_->reporting());

  // A half that the registry hands to the link goes up as one upload frame, after the one
  // frame the device sent first.
  proto::Half half;
  half.connection = 7;
  queue_half(*registry_, half, ReportKind::Now, false);
  auto hello =
      transport::testing::run(io_, proto::read_frame(*control_recv_, proto::MAX_FRAME_LEN));
  ASSERT_TRUE(hello && *hello);
  auto upload = transport::testing::run(
      io_, proto::receive_typed_message<proto::ControlWatchUpload>(*control_recv_));
  ASSERT_TRUE(upload && *upload) << (upload ? upload->error().chain_text() : "hung");
  EXPECT_EQ(**upload, (proto::ControlWatchUpload{proto::ControlWatchUpload::Half{half}}));

  // The 1 s is measured on the manual clock, which stands still here, so the stop ends through the
  // task and not through its limit. The result counts the tasks still running.
  auto left = transport::testing::run(io_, tasks.stop(clock_, 1s));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u);
  // The rules still ask for reports at this point, so false shows that the end of the task took
  // the wish back.
  EXPECT_FALSE(registry_->reporting());
}

// Reads and drops what the device uploads, so that no write waits for the control plane.
asio::awaitable<void> drop_uploads(transport::RecvStream stream) {
  // Ends at the first failed read, which comes at the latest when the teardown closes the
  // connection.
  for (;;) {
    base::Result<base::Bytes> frame = co_await proto::read_frame(stream, proto::MAX_FRAME_LEN);
    if (!frame) {
      co_return;
    }
  }
}

TEST_F(WatchReportsTest, AStopAtAnyStepOfAWriteEndsTheTask) {
  // All 80 tasks write on this one stream in turn, so each has to be gone before the next one
  // starts.
  WatchUploads uploads(io_.get_executor(), std::move(*device_send_));
  transport::testing::spawn(io_.get_executor(), drop_uploads(std::move(*control_recv_)));
  reporting_view_.announced_reports().set(proto::Reports{true, false});
  // Each round lets the write of one half run `steps` handlers far before the stop comes; a
  // stop that lands after the write has completed, but before the task resumes, reaches none
  // of its later waits by itself.
  for (int steps = 0; steps < 80; ++steps) {
    SCOPED_TRACE(steps);
    auto tasks = std::make_shared<base::StopSource>(io_.get_executor());
    tasks->spawn("watch reports", run_watch_reports(uploads, registry_, keeper_,
                                                    reporting_view_.announced_reports()));
    settle();
    proto::Half half;
    half.connection = static_cast<std::uint64_t>(steps);
    queue_half(*registry_, half, ReportKind::Now, false);
    // poll_one runs at most one ready handler and does not block, so `steps` is an upper bound.
    // Round 0 stops before any handler has run for the new half.
    for (int step = 0; step < steps; ++step) {
      io_.poll_one();
    }
    // This stop uses the system clock, so its 2 s really pass. A task that misses the stop is then
    // counted and named below instead of hanging the test.
    auto stopping = base::stop_tasks(tasks, base::SystemClock::instance(), 2s);
    auto left = transport::testing::run(io_, std::move(stopping));
    ASSERT_TRUE(left);
    ASSERT_EQ(*left, 0u) << "still running: "
                         << fmt::format("{}", fmt::join(tasks->live_task_names(), ", "));
  }
}

// An empty optional means that this side has said nothing, which differs from Reports{false, ...},
// where it said no.
struct WishCase {
  const char* name;
  std::optional<proto::Reports> rules;
  std::optional<proto::Reports> announced;
  bool wants;
};

class LinkWishTest : public ::testing::TestWithParam<WishCase> {};

TEST_P(LinkWishTest, TheSignedRulesDecideBeforeTheControlPlane) {
  EXPECT_EQ(link_wants_reports(GetParam().rules, GetParam().announced), GetParam().wants);
}

// Rules that say no are an answer, so the first case does not fall through to the control plane's
// yes. In no_rules_control_off the second flag is true and the result is still false: the first
// flag alone decides. The names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Wishes, LinkWishTest,
    ::testing::Values(
        WishCase{"rules_off_control_on", proto::Reports{false, false}, proto::Reports{true, false},
                 false},
        WishCase{"rules_on_control_silent", proto::Reports{true, false}, std::nullopt, true},
        WishCase{"no_rules_control_on", std::nullopt, proto::Reports{true, true}, true},
        WishCase{"no_rules_control_off", std::nullopt, proto::Reports{false, true}, false},
        WishCase{"nothing_known", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::mesh
