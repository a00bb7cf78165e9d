/*
 * Tests the wait between connection attempts, and then the two watches that keep the session's
 * allowed ports and peer map up to date. The watches run on a real node over loopback against a
 * control plane whose answers the tests send by hand. What arrives passes through the rules
 * keeper's state before it is published to the shared session state, and each publication adds a
 * repaint. Retries run on a manual clock, so a test has to run the loop for work to happen and
 * advance the clock for waits to end.
 */
#include "quorvel/desktop/session/background_watches.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"
#include "quorvel/mesh/testing/network_watch_double.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A wait before a retry, run on its own context; `ended` once it finished.
struct RetryWait {
  base::ManualClock clock;
  // The wait is given the version current at its start, so a later set() is seen as a new
  // connection.
  ConnectionGeneration reconnect{0};
  asio::io_context io;
  std::optional<base::Result<void>> ended;

  explicit RetryWait(std::uint32_t attempts) {
    asio::co_spawn(
        io,
        [this, attempts]() -> asio::awaitable<void> {
          ended =
              co_await wait_before_retry(clock, attempts, reconnect, reconnect.current().version);
        },
        [](std::exception_ptr) {});
    // Runs the coroutine up to its wait, so that the whole delay is counted from before the test
    // first advances the clock.
    step();
  }
  void step() {
    io.run_for(5ms);
    // Once the coroutine has ended, the context is stopped for lack of work and needs this before
    // it can run again.
    io.restart();
  }
};

TEST(WaitBeforeRetry, BacksOffUpToEightSecondsThenAMinute) {
  // The index is the number of attempts so far: 500 ms doubles up to 8 s at attempt 4, stays there
  // through attempt 8, and is a minute from attempt 9 on.
  const std::chrono::milliseconds delays[] = {500ms, 1s, 2s, 4s, 8s, 8s, 8s, 8s, 8s, 60s, 60s};
  for (std::uint32_t attempts = 0; attempts < std::size(delays); ++attempts) {
    SCOPED_TRACE(attempts);
    RetryWait wait(attempts);
    // One millisecond short of the delay the wait must still be running, and the last millisecond
    // must end it.
    wait.clock.advance(delays[attempts] - 1ms);
    wait.step();
    EXPECT_FALSE(wait.ended);
    wait.clock.advance(1ms);
    wait.step();
    ASSERT_TRUE(wait.ended);
    EXPECT_TRUE(*wait.ended);
  }
}

TEST(WaitBeforeRetry, EndsAtOnceWhenTheControlPlaneWatchConnectsAgain) {
  // Attempt 9 waits a full minute, so at 30 s only the change of reconnect can end it.
  RetryWait wait(9);
  wait.clock.advance(30s);
  wait.step();
  EXPECT_FALSE(wait.ended);
  wait.reconnect.set(1);
  wait.step();
  ASSERT_TRUE(wait.ended);
  EXPECT_TRUE(*wait.ended);
}

// The session's two watches against a scripted control plane on loopback: each connection of
// the network protocol is kept with its request, and the test sends the answers. Timers run on
// a manual clock; the repaints count what was published.
class BackgroundWatches : public ::testing::Test {
protected:
  BackgroundWatches()
      : node_{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
              {},
              bind(app_key_, {}),
              lookup_} {
    control_ = bind(control_key_, {std::string(proto::NETWORK_PROTOCOL)});
    // The node is told only the control plane's id, without addresses, and finds the endpoint
    // through this lookup.
    mesh::testing::publish_endpoint(*lookup_, control_key_, *control_);
    transport::testing::spawn(io_.get_executor(), mesh::testing::accept_network_watches(
                                                      *control_, control_key_, watches_));
  }

  void TearDown() override {
    transport::testing::run(io_, close_all());
    // After closing, nothing may be left on the loop, so a watch that outlived its stop would fail
    // the test here.
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  BackgroundWatchSetup setup() {
    return {node_,    mesh::ControlPlaneAddress{control_key_.id(), {}},
            session_, [this] { ++repaints_; },
            keeper_,  reconnect_};
  }

  // The task source takes coroutines that return a Result, so the watch is wrapped in one. It is
  // passed as a parameter and not captured, because the coroutine's frame keeps its parameters
  // alive while the lambda is gone after the call.
  void start(asio::awaitable<void> watch) {
    auto running = [](asio::awaitable<void> watch) -> asio::awaitable<base::Result<void>> {
      co_await std::move(watch);
      co_return base::ok();
    };
    tasks_.spawn("a background watch", running(std::move(watch)), [](base::Result<void>) {});
  }

  // Runs the io_context, on this thread, until `done` holds.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the test hung";
        return false;
      }
      // Needed on each round, since a context that ran out of work stays stopped.
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  // Runs a little while; for what must not happen.
  void settle() {
    // About 50 ms of real time. The manual clock stands still, so no retry falls due meanwhile.
    for (int i = 0; i < 10; ++i) {
      io_.restart();
      io_.run_for(5ms);
    }
  }

  template <class Reply> void answer(Reply reply) {
    auto sending = [](transport::SendStream& send, Reply reply) -> asio::awaitable<void> {
      auto sent = co_await proto::send_typed_message(send, reply);
      EXPECT_TRUE(sent) << sent.error().chain_text();
    };
    // Answers go to the newest connection, so a watch must have been opened first, and after a
    // reconnect the old stream is left alone.
    EXPECT_TRUE(transport::testing::run(io_, sending(watches_.back().send, std::move(reply))));
  }

  static proto::PortsReply grants(std::vector<proto::PortGrant> list) {
    return {proto::PortsReply::Ports{std::move(list)}};
  }

  std::vector<proto::PortGrant> published_ports() const {
    const SessionState state = session_->snapshot();
    // No list yet and an empty list look the same here. Tests that must tell them apart look at
    // the pointer in the snapshot.
    return state.allowed_ports ? *state.allowed_ports : std::vector<proto::PortGrant>{};
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const mesh::DeviceKey app_key_ = *mesh::DeviceKey::generate();
  const mesh::DeviceKey control_key_ = *mesh::DeviceKey::generate();
  const crypto::EndpointId nas_ = mesh::DeviceKey::generate()->id();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  // Built from the executors, the clock, the key and the lookup above, so those have to stay
  // declared before it.
  mesh::MeshNode node_;
  std::optional<transport::Endpoint> control_;
  std::shared_ptr<SharedSessionState> session_ =
      std::make_shared<SharedSessionState>(SessionState{});
  std::shared_ptr<mesh::RulesKeeper> keeper_ =
      std::make_shared<mesh::RulesKeeper>(app_key_.id(), control_key_.id(), pool_);
  std::shared_ptr<ConnectionGeneration> reconnect_ = std::make_shared<ConnectionGeneration>(0);
  std::atomic<int> repaints_{0};
  base::StopSource tasks_{io_.get_executor()};
  std::vector<mesh::testing::OpenedWatch> watches_;

private:
  transport::Endpoint bind(const mesh::DeviceKey& key, std::vector<std::string> protocols) {
    return mesh::testing::bind_loopback_endpoint(io_.get_executor(), key, std::move(protocols),
                                                 lookup_);
  }

  asio::awaitable<void> close_all() {
    // The watches stop first because they use the node and the connections closed after them. The
    // 5 s limit is on the system clock, as it could not run out on a manual clock that nobody
    // advances.
    co_await tasks_.stop(base::SystemClock::instance(), 5s);
    watches_.clear();
    co_await node_.endpoint.close();
    co_await control_->close();
  }
};

TEST_F(BackgroundWatches, AllowedPortsArePublishedOnlyWhenTheyChange) {
  start(watch_allowed_ports(setup()));
  ASSERT_TRUE(run_until([this] { return watches_.size() == 1; }));
  EXPECT_EQ(watches_[0].request, (proto::NetworkRequest{proto::NetworkRequest::Watch{}}));

  // The first list is published even when it opens nothing; the same list again is not.
  answer(grants({}));
  // The pointer is null until a first list arrives, so an empty list that was published can be
  // told from none.
  ASSERT_TRUE(run_until([this] { return session_->snapshot().allowed_ports != nullptr; }));
  EXPECT_EQ(repaints_.load(), 1);
  answer(grants({}));
  settle();
  EXPECT_EQ(repaints_.load(), 1);

  const std::vector<proto::PortGrant> ssh{{nas_, {{22, 22}}}};
  answer(grants(ssh));
  ASSERT_TRUE(run_until([&] { return published_ports() == ssh; }));
  EXPECT_EQ(repaints_.load(), 2);

  // The control plane ends the watch: the list stays while the watch reconnects, and the new
  // connection's equal list publishes nothing.
  watches_[0].connection.close(0, "done");
  // The clock moves 500 ms on every check, so the retry's wait ends whenever it happened to begin.
  ASSERT_TRUE(run_until([this] {
    clock_.advance(500ms);
    return watches_.size() == 2;
  }));
  EXPECT_EQ(published_ports(), ssh);
  answer(grants(ssh));
  settle();
  // Still 2: neither the lost connection nor the repeated list changed what is published.
  EXPECT_EQ(repaints_.load(), 2);

  // Signed rules this device cannot use yet leave it no ports, whatever the control plane says.
  keeper_->change_state([](mesh::KeeperState& state) { state.load_problem = "damaged"; });
  keeper_->signal_change();
  // The grants for port 22 were published until now, so an empty result can only come from the
  // change in the rules.
  ASSERT_TRUE(run_until([this] { return published_ports().empty(); }));
  EXPECT_EQ(repaints_.load(), 3);
}

TEST_F(BackgroundWatches, ARulesChangeBeforeAnyListPublishesNothing) {
  start(watch_allowed_ports(setup()));
  ASSERT_TRUE(run_until([this] { return watches_.size() == 1; }));
  keeper_->change_state([](mesh::KeeperState& state) { state.load_problem = "damaged"; });
  keeper_->signal_change();
  settle();
  EXPECT_EQ(repaints_.load(), 0);
  // The pointer stays null: without a list from the control plane, the ports are unknown and not
  // empty.
  EXPECT_EQ(session_->snapshot().allowed_ports, nullptr);
}

TEST_F(BackgroundWatches, ThePeerMapIsWatchedAndTakenOnlyAsFarAsTheRulesGo) {
  // The anchor names version 2 while the keeper has no rules at all, and this has to be in place
  // before the watch starts.
  keeper_->change_state(
      [](mesh::KeeperState& state) { state.ticket_anchor = mesh::TicketAnchor{2, {}}; });
  start(watch_peer_map(setup()));
  ASSERT_TRUE(run_until([this] { return watches_.size() == 1; }));
  EXPECT_EQ(watches_[0].request, (proto::NetworkRequest{proto::NetworkRequest::WatchMap{false}}));
  proto::PeerMap map;
  map.label = "office";
  // The map offers a peer with port 22 open, so the empty list below shows that it was held back
  // and not that it was missing.
  map.peers = {{nas_, "nas", std::nullopt, {{22, 22}}, false}};
  answer(proto::PeerMapReply{proto::PeerMapReply::Map{map}});
  ASSERT_TRUE(run_until([this] { return session_->snapshot().peer_map != nullptr; }));
  // The ticket named a version of signed rules that has not come yet: the map leads nowhere.
  const SessionState state = session_->snapshot();
  EXPECT_EQ(state.peer_map->label, "office");
  EXPECT_TRUE(state.peer_map->peers.empty());
}

} // namespace
} // namespace quorvel::desktop
