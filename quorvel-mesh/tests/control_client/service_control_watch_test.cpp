// The network service's control-plane watch against a scripted control plane on loopback,
// with the node's timers on a manual clock.

#include "quorvel/mesh/control_client/service_control_watch.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "../machine_fixture.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Event = proto::ControlWatchEvent;

Event fleet(std::vector<std::string> relays) {
  Event::Fleet view;
  view.network = "acme";
  view.relays = std::move(relays);
  return Event{view};
}

Event refused(proto::ControlErrorCode code, std::string message) {
  return Event{Event::Refused{proto::ControlError{code, std::move(message)}}};
}

class ServiceControlWatchTest : public testing::MachineFixture {
protected:
  void SetUp() override {
    start_machine({std::string(proto::CONTROL_PROTOCOL)},
                  [this](transport::Connection connection) { return serve(connection); });
    ASSERT_TRUE(save_control_toml(Membership{.control = machine_key_.id().to_string(),
                                             .network = "acme",
                                             .name = "desk",
                                             .relays = {"http://a"}},
                                  folder_.path()));
  }
  void TearDown() override {
    stop_serving_ = true;
    transport::testing::run(io_, tasks_.stop(base::SystemClock::instance(), 5s));
    MachineFixture::TearDown();
  }

  void start() {
    ServiceWatchSetup setup{
        node_,
        machine_key_.id(),
        {},
        folder_.path(),
        keeper_,
        problem_,
        [] { return proto::DeviceInfo{"desk-network", "linux", "x86_64", "1"}; },
        [this] { return jitter_; },
        {}};
    tasks_.spawn("watch", watch_control_plane(std::move(setup)),
                 [this](base::Result<ControlEvent> event) {
                   if (event) {
                     ended_ = *event;
                   } else {
                     failed_ = event.error();
                   }
                 });
  }

  template <class Holds> bool run_until(Holds holds, std::chrono::milliseconds most = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!holds() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) {
        io_.restart();
      }
      io_.run_for(5ms);
    }
    return holds();
  }
  void run_a_while() {
    run_until([] { return false; }, 150ms);
  }

  base::testing::TempFolder folder_;
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
  std::shared_ptr<ControlProblem> problem_ = std::make_shared<ControlProblem>();
  base::StopSource tasks_{io_.get_executor()};
  std::optional<ControlEvent> ended_;
  std::optional<base::Error> failed_;
  // The random source's draw for every delay: 1 waits the full delay.
  double jitter_ = 1.0;
  // The events the control plane sends next on the open watch; what it heard.
  std::deque<Event> script_;
  std::vector<proto::DeviceInfo> watches_;
  std::vector<proto::DeviceAddrs> uploads_;
  bool stop_serving_ = false;
  std::size_t whoami_asked_ = 0;
  bool known_ = false;

private:
  asio::awaitable<void> read_uploads(transport::RecvStream recv) {
    for (;;) {
      auto upload = co_await proto::receive_typed_message<proto::ControlWatchUpload>(recv);
      if (!upload) {
        co_return;
      }
      if (auto* addrs = std::get_if<proto::ControlWatchUpload::Addrs>(&upload->value)) {
        uploads_.push_back(addrs->addrs);
      }
    }
  }

  asio::awaitable<void> serve(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    auto request =
        co_await proto::receive_typed_message<proto::ControlRequestEnvelope>(halves.second);
    if (!request) {
      co_return;
    }
    if (std::holds_alternative<proto::ControlRequest::Whoami>(request->request.value)) {
      ++whoami_asked_;
      proto::ControlReply reply{proto::ControlReply::Error{
          proto::ControlError{proto::ControlErrorCode::NotEnrolled, "who are you"}}};
      if (known_) {
        reply = proto::ControlReply{proto::ControlReply::Me{"acme", {}}};
      }
      (void)co_await proto::send_typed_message(halves.first, reply);
      (void)co_await halves.first.finish();
      co_return;
    }
    if (auto* watch = std::get_if<proto::ControlRequest::Watch>(&request->request.value)) {
      watches_.push_back(watch->info);
    }
    // Only the newest watch is scripted: one the service gave up on stays silent.
    const std::size_t mine = watches_.size();
    transport::testing::spawn(co_await asio::this_coro::executor,
                              read_uploads(std::move(halves.second)));
    while (!stop_serving_) {
      if (script_.empty() || mine != watches_.size()) {
        (void)co_await base::SystemClock::instance().wait_for(2ms);
        continue;
      }
      Event event = std::move(script_.front());
      script_.pop_front();
      const bool last = std::holds_alternative<Event::Refused>(event.value);
      if (!co_await proto::send_typed_message(halves.first, event) || last) {
        break;
      }
    }
    (void)co_await halves.first.finish();
  }
};

// A control plane whose connections close after a second without a packet.
class QuietControlPlaneWatchTest : public ServiceControlWatchTest {
protected:
  QuietControlPlaneWatchTest() {
    transport::TransportSettings quick = transport::testing::loopback_config({}).transport;
    quick.idle_timeout = 1s;
    machine_transport_ = quick;
  }
};

// Nothing changes for longer than the idle timeout of a quiet connection: the watch stays
// open on its first connection all the same.
TEST_F(QuietControlPlaneWatchTest, AWatchWithoutChangesOutlivesTheIdleTimeout) {
  script_.push_back(fleet({"http://a"}));
  start();
  ASSERT_TRUE(run_until([&] { return uploads_.size() == 1; }));
  run_until([] { return false; }, 3s);
  ASSERT_EQ(served_.size(), 1u);
  const std::optional<transport::CloseReason> closed = served_.back().close_reason();
  EXPECT_FALSE(closed) << closed->to_string();
  EXPECT_EQ(watches_.size(), 1u);
  EXPECT_FALSE(failed_);
  EXPECT_FALSE(ended_);
}

TEST_F(ServiceControlWatchTest, TellsItsAddressesOnceAndEndsWhenTheRelaysChange) {
  script_.push_back(fleet({"http://a"}));
  start();
  ASSERT_TRUE(run_until([&] { return uploads_.size() == 1; }));
  EXPECT_EQ(watches_, (std::vector<proto::DeviceInfo>{{"desk-network", "linux", "x86_64", "1"}}));
  // Unchanged addresses are not written again at the next ticks.
  clock_.advance(5s);
  run_a_while();
  clock_.advance(5s);
  run_a_while();
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_FALSE(ended_);

  script_.push_back(fleet({"http://b", "http://a"}));
  ASSERT_TRUE(run_until([&] { return ended_.has_value(); }));
  EXPECT_EQ(*ended_, ControlEvent::RelaysChanged);
  auto saved = load_control_toml(folder_.path());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->relays, (std::vector<std::string>{"http://b", "http://a"}));
  EXPECT_EQ(watches_.size(), 1u);
}

TEST_F(ServiceControlWatchTest, ARefusalIsTheProblemUntilAWatchOpensAndRemovalEndsTheWatch) {
  script_.push_back(refused(proto::ControlErrorCode::Forbidden, "this device is blocked"));
  start();
  ASSERT_TRUE(run_until([&] {
    return problem_->current().value == std::optional<std::string>("this device is blocked");
  }));
  // The first wait is 250 ms (the jitter's full factor).
  run_a_while();
  clock_.advance(249ms);
  run_a_while();
  EXPECT_EQ(watches_.size(), 1u);
  script_.push_back(fleet({"http://a"}));
  clock_.advance(1ms);
  ASSERT_TRUE(run_until([&] { return problem_->current().value == std::nullopt; }));
  EXPECT_EQ(watches_.size(), 2u);

  script_.push_back(Event{Event::Removed{}});
  ASSERT_TRUE(run_until([&] { return ended_.has_value(); }));
  EXPECT_EQ(*ended_, ControlEvent::RemovedFromNetwork);
}

// Attempts that get no first event time out: 30 s until a watch has opened once, 6 s for the
// nine after an opened watch broke, then 30 s again; the waits between them are jittered (the
// random source draws 0 here, the shortest wait).
TEST_F(ServiceControlWatchTest, AttemptsWaitThirtySecondsOrSixAfterAWatchBrokeWithJitteredPauses) {
  jitter_ = 0.0;
  start();
  ASSERT_TRUE(run_until([&] { return watches_.size() == 1; }));
  // Times out exactly after `limit`, and the next attempt comes exactly `pause` later: a
  // shorter limit would bring it 1 ms early, a longer limit or pause not at all.
  auto times_out = [&](std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
    const std::size_t attempts = watches_.size();
    clock_.advance(limit - 1ms);
    run_a_while();
    clock_.advance(1ms);
    run_a_while();
    clock_.advance(pause - 1ms);
    run_a_while();
    EXPECT_EQ(watches_.size(), attempts) << limit.count() << " ms, then " << pause.count();
    clock_.advance(1ms);
    EXPECT_TRUE(run_until([&] { return watches_.size() == attempts + 1; }))
        << limit.count() << " ms, then " << pause.count();
  };
  times_out(30s, 125ms);
  times_out(30s, 250ms);
  // The third attempt opens, and its watch breaks at once.
  script_.push_back(fleet({"http://a"}));
  script_.push_back(refused(proto::ControlErrorCode::Forbidden, "not now"));
  ASSERT_TRUE(run_until([&] { return problem_->current().value.has_value(); }));
  clock_.advance(125ms);
  ASSERT_TRUE(run_until([&] { return watches_.size() == 4; }));
  // The failure count after each of the next nine attempts is 2 to 10.
  const std::chrono::milliseconds pauses[] = {250ms,  500ms,  1000ms, 2000ms, 2500ms,
                                              2500ms, 2500ms, 2500ms, 2500ms};
  for (const auto pause : pauses) {
    SCOPED_TRACE(watches_.size());
    times_out(6s, pause);
  }
  times_out(30s, 2500ms);
  EXPECT_FALSE(ended_);
  // Stopped while an attempt waits, the task ends as stopped.
  transport::testing::run(io_, tasks_.stop(base::SystemClock::instance(), 5s));
  ASSERT_TRUE(failed_);
  EXPECT_TRUE(failed_->is(base::ErrorKind::Cancelled)) << failed_->chain_text();
}

TEST_F(ServiceControlWatchTest, NotEnrolledEndsTheWatchAsARemoval) {
  script_.push_back(refused(proto::ControlErrorCode::NotEnrolled, "who are you"));
  start();
  ASSERT_TRUE(run_until([&] { return ended_.has_value(); }));
  EXPECT_EQ(*ended_, ControlEvent::RemovedFromNetwork);
  EXPECT_EQ(problem_->current().value, std::nullopt);
  EXPECT_EQ(watches_.size(), 1u);
}

TEST_F(ServiceControlWatchTest, AsksOnceAMinuteUntilTheControlPlaneKnowsTheDeviceAgain) {
  Membership membership{.control = machine_key_.id().to_string(), .network = "acme"};
  for (const auto& address : machine_->local_addresses()) {
    membership.control_addrs.direct.push_back(address.to_string());
  }
  std::optional<base::Result<ControlEvent>> known_again;
  tasks_.spawn("known again", wait_until_known_again(node_.runtime, folder_.path(), membership),
               [&](base::Result<ControlEvent> event) { known_again = std::move(event); });
  // Not at once.
  run_a_while();
  EXPECT_EQ(whoami_asked_, 0u);
  // A refusal is a failed check; the device key it needs is made.
  clock_.advance(60s);
  ASSERT_TRUE(run_until([&] { return whoami_asked_ == 1; }));
  run_a_while();
  EXPECT_FALSE(known_again);
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / DEVICE_KEY_FILE));

  known_ = true;
  clock_.advance(60s);
  ASSERT_TRUE(run_until([&] { return known_again.has_value(); }));
  ASSERT_TRUE(*known_again);
  EXPECT_EQ(**known_again, ControlEvent::KnownAgain);
  EXPECT_EQ(whoami_asked_, 2u);
}

} // namespace
} // namespace quorvel::mesh
