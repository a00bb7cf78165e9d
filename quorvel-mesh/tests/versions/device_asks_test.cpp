// Asking devices about their update: a scripted device on loopback that answers, refuses, closes
// as unauthorized or stays silent; this app's own answer made without a connection; at most 16
// asks of one call at a time; and the one client per control plane.

#include "quorvel/mesh/versions/device_asks.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/transport/endpoint/stream.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"

#include "sample_ids.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::UpdateStatus;
using proto::UpgradeRequest;

// Checks how devices are asked about their update, from the answer this app gives about itself to
// a question sent over a real loopback connection. The first two tests need no network: one calls
// the local answer directly, the other counts how many asks run at once. The remaining tests share
// a fixture with two endpoints, where serve() plays the remote device and ask() runs the client on
// the same io context. Both sides share a manual clock, so a silent device reaches the limit
// without real waiting.
const UpgradeRequest STATUS{UpgradeRequest::Status{}};
const UpgradeRequest UPDATE{UpgradeRequest::Update{}};

// This app's update as its update loop keeps it.
class OwnUpdatesDouble final : public OwnUpdates {
public:
  std::string version_text() const override { return "0.5.0-beta (build 314)"; }
  std::uint64_t build() const override { return 314; }
  UpdateStatus status() const override { return status_; }
  // Counts each request, but only Ready, Newest and Failed turn into Looking. Other states, such
  // as Downloading or Cannot, stay as they are.
  void request_update_now() override {
    ++requests;
    if (std::holds_alternative<UpdateStatus::Ready>(status_.value) ||
        std::holds_alternative<UpdateStatus::Newest>(status_.value) ||
        std::holds_alternative<UpdateStatus::Failed>(status_.value)) {
      status_ = UpdateStatus{UpdateStatus::Looking{}};
    }
  }

  // Public so that a test can set the state before asking.
  UpdateStatus status_{UpdateStatus::Ready{}};
  int requests = 0;
};

TEST(LocalUpdateAnswer, AnUpdateRequestLeavesWorkUnderWayAlone) {
  struct Case {
    std::string_view what;
    UpdateStatus before;
    UpgradeRequest question;
    UpdateStatus answered;
    // How often the update was requested, not whether work began. A request during a download is
    // still counted as 1, although the status stays at 40.
    int requests;
  };
  const Case cases[] = {
      {"status of a ready app", UpdateStatus{UpdateStatus::Ready{}}, STATUS,
       UpdateStatus{UpdateStatus::Ready{}}, 0},
      {"update of a ready app", UpdateStatus{UpdateStatus::Ready{}}, UPDATE,
       UpdateStatus{UpdateStatus::Looking{}}, 1},
      {"update while downloading", UpdateStatus{UpdateStatus::Downloading{40}}, UPDATE,
       UpdateStatus{UpdateStatus::Downloading{40}}, 1},
      {"update of a copy that cannot update", UpdateStatus{UpdateStatus::Cannot{"from packages"}},
       UPDATE, UpdateStatus{UpdateStatus::Cannot{"from packages"}}, 1},
  };
  for (const Case& c : cases) {
    OwnUpdatesDouble own;
    own.status_ = c.before;
    const proto::UpgradeState state = local_update_answer(own, c.question);
    // The status has to be read after the request is made: a ready app that is asked to update
    // answers Looking, not Ready.
    EXPECT_EQ(state, (proto::UpgradeState{"0.5.0-beta (build 314)", 314, c.answered})) << c.what;
    EXPECT_EQ(own.requests, c.requests) << c.what;
  }
}

TEST(AskEachDevice, AtMostSixteenAreAskedAtOnceAndEveryDeviceHasItsEntry) {
  asio::io_context io;
  base::ManualClock clock;
  std::vector<proto::Device> devices;
  // With 16 at a time, 40 devices fill the slots twice and leave 8 over, so slots have to be
  // reused for all of them to be asked.
  for (std::uint16_t n = 1; n <= 40; ++n) {
    proto::Device device;
    device.id = testing::sample_id(n);
    devices.push_back(device);
  }
  int asking = 0;
  int most = 0;
  AskOneDevice ask = [&](proto::Device device) -> asio::awaitable<DeviceAnswer> {
    ++asking;
    // Taken before the wait, while this ask still counts as running, so `most` ends as the highest
    // number that overlapped.
    most = std::max(most, asking);
    (void)co_await clock.wait_for(1s);
    --asking;
    if (device.id == testing::sample_id(7)) {
      co_return base::Error("it does not answer");
    }
    co_return proto::UpgradeState{"1.0 (build 1)", 1, UpdateStatus{UpdateStatus::Ready{}}};
  };
  const std::optional<CollectedAnswers> answers =
      transport::testing::run_in_clock_time(io, clock, ask_each_device(devices, ask), 100ms);
  ASSERT_TRUE(answers);
  // Equality checks both sides: no more than 16 at once, and the slots really are filled.
  EXPECT_EQ(most, 16);
  ASSERT_EQ(answers->size(), 40u);
  // A failed ask keeps its entry, which holds the error. Were it left out, `at` would throw here.
  EXPECT_FALSE(answers->at(testing::sample_id(7).to_string()));
  EXPECT_TRUE(answers->at(testing::sample_id(8).to_string()));
}

// How the scripted device treats a question.
enum class DeviceWay { Answers, Refuses, Unauthorized, Silent };

class DeviceAskTest : public ::testing::Test {
protected:
  // Only the scripted device is published in the shared lookup, which is how the asking side finds
  // its address from the id alone. The client is built last, since its node takes the endpoint and
  // the lookup.
  DeviceAskTest() {
    admin_endpoint_.emplace(
        testing::bind_loopback_endpoint(io_.get_executor(), *admin_key_, {}, lookup_));
    device_endpoint_.emplace(testing::bind_loopback_endpoint(
        io_.get_executor(), *device_key_, {std::string(proto::UPGRADE_PROTOCOL)}, lookup_));
    testing::publish_endpoint(*lookup_, *device_key_, *device_endpoint_);
    MeshNode node{NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_},
                  {},
                  *admin_endpoint_,
                  lookup_};
    // Nothing here listens as control plane 999, so the client has an id to be cached under but
    // nobody to reach.
    RulesAsker app{std::move(node), admin_key_, ControlPlaneAddress{testing::sample_id(999), {}},
                   nullptr};
    client_ = get_version_client(cache_, app, own_);
  }

  // Both endpoints are closed while the io context can still run their shutdown. The drain then
  // shows whether a coroutine, such as serve(), was left waiting.
  ~DeviceAskTest() override {
    transport::testing::run(io_, admin_endpoint_->close());
    transport::testing::run(io_, device_endpoint_->close());
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Handles one connection with one question and then ends, so it has to be spawned again for each
  // ask.
  asio::awaitable<void> serve(DeviceWay way) {
    auto incoming = co_await device_endpoint_->accept();
    if (!incoming) {
      co_return;
    }
    auto connection = co_await incoming->established();
    if (!connection) {
      co_return;
    }
    // Closes before the key proof and before a stream is accepted, so the asker learns the outcome
    // from the close code alone.
    if (way == DeviceWay::Unauthorized) {
      connection->close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
      co_return;
    }
    (void)co_await exchange_pq_proof(*connection, *device_key_, clock_);
    auto stream = co_await connection->accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    auto question = co_await proto::receive_typed_message<UpgradeRequest>(
        halves.second, proto::UPGRADE_FRAME_LIMIT);
    questions_.push_back(*question);
    if (way == DeviceWay::Silent) {
      // Moves the clock only after the question was read, so the limit runs out while the asker
      // waits for the answer. The connection stays open, which leaves the time limit as the only
      // way for the ask to end.
      clock_.advance(STATUS_ASK_LIMIT);
      (void)co_await connection->closed();
      co_return;
    }
    // After sending the reply, the device waits for the other side to close. Returning at once
    // would drop the connection while the reply might still be on its way.
    const proto::UpgradeReply reply =
        way == DeviceWay::Refuses
            ? proto::UpgradeReply{proto::UpgradeReply::Refused{"not now"}}
            : proto::UpgradeReply{proto::UpgradeState{"0.4.0 (build 300)", 300,
                                                      UpdateStatus{UpdateStatus::Newest{}}}};
    (void)co_await proto::send_typed_message(halves.first, reply);
    (void)co_await halves.first.finish();
    (void)co_await connection->closed();
  }

  DeviceAskResult ask(proto::Device device, UpgradeRequest question) {
    // Each call gets a pool of its own, so a single ask never waits for a slot here.
    auto pool = base::Permits::create(io_.get_executor(), DEVICE_ASK_SLOTS);
    return *transport::testing::run(
        io_, ask_device_about_update(client_, std::move(device), std::move(question), pool));
  }

  proto::Device the_device() const {
    proto::Device device;
    device.id = device_key_->id();
    device.name = "server";
    return device;
  }

  // Declared first and so destroyed last: the endpoints and the client below are built on its
  // executor.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  std::shared_ptr<const DeviceKey> admin_key_ = std::make_shared<DeviceKey>(*DeviceKey::generate());
  std::shared_ptr<const DeviceKey> device_key_ =
      std::make_shared<DeviceKey>(*DeviceKey::generate());
  std::optional<transport::Endpoint> admin_endpoint_;
  std::optional<transport::Endpoint> device_endpoint_;
  std::shared_ptr<OwnUpdatesDouble> own_ = std::make_shared<OwnUpdatesDouble>();
  VersionClientCache cache_;
  std::shared_ptr<const VersionClient> client_;
  std::vector<UpgradeRequest> questions_;
};

TEST_F(DeviceAskTest, WhatTheDeviceDoesIsTheResult) {
  struct Case {
    DeviceWay way;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {DeviceWay::Answers, std::nullopt},
      {DeviceWay::Refuses, "not now"},
      {DeviceWay::Unauthorized, "it does not take updates from this device"},
      {DeviceWay::Silent, "it does not answer"},
  };
  for (const Case& c : cases) {
    // The fixture lives through all four cases, so questions of the previous one have to go.
    questions_.clear();
    // Only queued at this point; it starts when ask() runs the io context, and both sides then
    // take turns there.
    transport::testing::spawn(io_.get_executor(), serve(c.way));
    const DeviceAskResult result = ask(the_device(), STATUS);
    // The key is the device's id as text, and it is filled in for failures too.
    EXPECT_EQ(result.key, device_key_->id().to_string());
    if (c.error) {
      ASSERT_FALSE(result.answer) << *c.error;
      EXPECT_EQ(result.answer.error().chain_text(), *c.error);
    } else {
      ASSERT_TRUE(result.answer) << result.answer.error().chain_text();
      EXPECT_EQ(*result.answer, (proto::UpgradeState{"0.4.0 (build 300)", 300,
                                                     UpdateStatus{UpdateStatus::Newest{}}}));
      EXPECT_EQ(questions_, std::vector<UpgradeRequest>{STATUS});
    }
  }
}

TEST_F(DeviceAskTest, ThisAppIsAnsweredWithoutAConnectionOrANote) {
  proto::Device self;
  // Carrying the id of the client's own key is what makes this device the app itself, so the
  // answer comes from `own_`.
  self.id = admin_key_->id();
  own_->status_ = UpdateStatus{UpdateStatus::Downloading{40}};
  // The control plane of the client does not exist: a note would fail the ask.
  const DeviceAskResult result = ask(self, UPDATE);
  ASSERT_TRUE(result.answer) << result.answer.error().chain_text();
  // Still 40 after the update request, as in the local answer: the request is passed on and the
  // running download goes on.
  EXPECT_EQ(result.answer->status, UpdateStatus{UpdateStatus::Downloading{40}});
  EXPECT_EQ(own_->requests, 1);
  EXPECT_TRUE(questions_.empty());
}

TEST_F(DeviceAskTest, AnIdThatIsNoKeyIsNotAsked) {
  proto::Device broken;
  // The y coordinate 2 is on no point of the curve.
  crypto::EndpointId::Array bytes{};
  // An Ed25519 key stores y with its lowest byte first, so a 2 followed by zeros reads as y = 2.
  bytes[0] = 2;
  broken.id = crypto::EndpointId(bytes);
  // No device is being served in this test, so the ask has to end by itself, with an error.
  const DeviceAskResult result = ask(broken, STATUS);
  EXPECT_FALSE(result.answer);
}

TEST_F(DeviceAskTest, OneClientPerControlPlane) {
  VersionClientCache cache;
  // Without an asker there is no client, and the cache stays empty.
  EXPECT_EQ(get_version_client(cache, std::nullopt, own_), nullptr);
  EXPECT_EQ(cache.client, nullptr);
  RulesAsker office = client_->app;
  const auto first = get_version_client(cache, office, own_);
  // Stored in the first client only, as a mark that tells the two clients' release caches apart
  // below.
  first->releases.store("macos", clock_.now(), NewestRelease{"1.0", 1});
  EXPECT_EQ(get_version_client(cache, office, own_), first);
  RulesAsker home = office;
  // Only the control plane's id changes; key and node stay the same, so the id alone must lead to
  // a new client.
  home.control.id = testing::sample_id(1000);
  const auto second = get_version_client(cache, home, own_);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->control_id(), testing::sample_id(1000));
  // An empty outer optional means that nothing is stored for "macos": the new client does not take
  // over the other control plane's releases.
  EXPECT_EQ(second->releases.fresh("macos", clock_.now()), std::nullopt);
  // The outer optional says that an entry is known, the inner one holds the release. The first
  // client keeps its entry after the switch, since `first` still owns it.
  EXPECT_EQ(first->releases.fresh("macos", clock_.now()),
            std::optional<std::optional<NewestRelease>>(NewestRelease{"1.0", 1}));
}

} // namespace
} // namespace quorvel::mesh
