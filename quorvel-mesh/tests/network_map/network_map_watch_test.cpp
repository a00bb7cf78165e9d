// The network map watch against a scripted control plane on loopback, with the node's timers
// on a manual clock.

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "../machine_fixture.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::PeerMapReply;

proto::PeerMap map_named(std::string label) {
  proto::PeerMap map;
  map.label = std::move(label);
  proto::Peer peer;
  peer.id = crypto::EndpointId(crypto::EndpointId::Array{7});
  peer.name = "machine-one";
  map.peers.push_back(peer);
  return map;
}

PeerMapReply answer(const proto::PeerMap& map) {
  return PeerMapReply{PeerMapReply::Map{map}};
}

PeerMapReply refusal(proto::ControlErrorCode code) {
  return PeerMapReply{PeerMapReply::Refused{proto::ControlError{code, "no"}}};
}

// The request frames: length 2, `WatchMap` (index 4), then whether this device serves.
constexpr std::string_view WATCH_NOT_SERVING = "000000020400";
constexpr std::string_view WATCH_SERVING = "000000020401";

class NetworkMapWatchTest : public testing::MachineFixture {
protected:
  void SetUp() override {
    start_machine({std::string(proto::NETWORK_PROTOCOL)},
                  [this](transport::Connection connection) { return serve(connection); });
  }
  void TearDown() override {
    stop_serving_ = true;
    transport::testing::run(io_, tasks_.stop(base::SystemClock::instance(), 5s));
    MachineFixture::TearDown();
  }

  void start(std::optional<fs::path> folder) {
    NetworkMapWatch watch = start_network_map_watch(
        node_, ControlPlaneAddress{machine_key_.id(), {}}, serving_, folder, keeper_);
    map_ = watch.map;
    tasks_.spawn("network map watch", std::move(watch.task),
                 [this](base::Result<void>) { ended_ = true; });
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
  void settle() {
    run_until([] { return false; }, 100ms);
  }

  NetworkMapState published() const { return map_->current().value; }
  std::uint64_t version() const { return map_->current().version; }

  void save(const crypto::EndpointId& control, const proto::PeerMap& map) {
    NetworkId network{};
    std::ranges::copy(control.bytes(), network.begin());
    ASSERT_TRUE(write_network_map_file(folder_.path(), network, map));
  }
  std::optional<proto::PeerMap> saved() const {
    NetworkId network{};
    std::ranges::copy(machine_key_.id().bytes(), network.begin());
    return read_network_map_file<proto::PeerMap>(folder_.path(), network);
  }

  base::testing::TempFolder folder_;
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
  std::shared_ptr<base::WatchValue<bool>> serving_ = std::make_shared<base::WatchValue<bool>>();
  base::StopSource tasks_{io_.get_executor()};
  std::shared_ptr<NetworkMapChannel> map_;
  bool ended_ = false;
  // What the control plane sends next on the open watch (none: it ends the watch), and each
  // watch's request in hex.
  std::deque<std::optional<PeerMapReply>> script_;
  std::vector<std::string> requests_;
  bool stop_serving_ = false;

private:
  asio::awaitable<void> serve(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    requests_.push_back(base::to_hex(co_await testing::read_to_end(halves.second)));
    while (!stop_serving_) {
      if (script_.empty()) {
        (void)co_await base::SystemClock::instance().wait_for(2ms);
        continue;
      }
      std::optional<PeerMapReply> reply = std::move(script_.front());
      script_.pop_front();
      if (!reply) {
        break;
      }
      const bool refused = std::holds_alternative<PeerMapReply::Refused>(reply->value);
      if (!co_await proto::send_typed_message(halves.first, *reply) || refused) {
        break;
      }
    }
    (void)co_await halves.first.finish();
  }
};

TEST_F(NetworkMapWatchTest, StartsFromTheSavedMapThenSavesAndPublishesTheControlPlanesMaps) {
  save(machine_key_.id(), map_named("saved"));
  start(folder_.path());
  EXPECT_EQ(published(), (NetworkMapState{map_named("saved"), false, false}));

  ASSERT_TRUE(run_until([&] { return requests_.size() == 1; }));
  EXPECT_EQ(requests_[0], WATCH_NOT_SERVING);
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));
  EXPECT_EQ(published(), (NetworkMapState{map_named("one"), true, false}));
  EXPECT_EQ(saved(), map_named("one"));

  // The same map twice on one watch is given once.
  const std::uint64_t at_one = version();
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return script_.empty(); }));
  settle();
  EXPECT_EQ(version(), at_one);
}

TEST_F(NetworkMapWatchTest, AMapSavedForAnotherControlPlaneIsNoStart) {
  save(node_.endpoint.id(), map_named("other"));
  start(folder_.path());
  EXPECT_EQ(published(), NetworkMapState{});
}

TEST_F(NetworkMapWatchTest, AFailedWatchIsNoLongerLiveAndTheNextMapBringsItBack) {
  start(folder_.path());
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));

  // The control plane ends the watch: the map stays, not live, until the back-off is over.
  script_.push_back(std::nullopt);
  ASSERT_TRUE(run_until([&] { return !published().live; }));
  EXPECT_EQ(published().peer_map, map_named("one"));
  settle();
  clock_.advance(499ms);
  settle();
  EXPECT_EQ(requests_.size(), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 2; }));

  // The first map of the new watch equals the published one: readers are woken, the file is
  // not written again.
  fs::remove(folder_.path() / NETWORK_MAP_FILE);
  const std::uint64_t before = version();
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));
  EXPECT_GT(version(), before);
  EXPECT_FALSE(fs::exists(folder_.path() / NETWORK_MAP_FILE));

  // A received map starts the back-off over at half a second.
  script_.push_back(std::nullopt);
  ASSERT_TRUE(run_until([&] { return !published().live; }));
  settle();
  clock_.advance(500ms);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 3; }));
}

TEST_F(NetworkMapWatchTest, AChangeOfServingOpensANewWatchAtOnce) {
  start(std::nullopt);
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));

  serving_->set(true);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 2; }));
  EXPECT_EQ(requests_[1], WATCH_SERVING);
  EXPECT_TRUE(published().live);
}

TEST_F(NetworkMapWatchTest, ARulesChangeWhileBackingOffReachesThePublishedMap) {
  start(std::nullopt);
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));
  script_.push_back(std::nullopt);
  ASSERT_TRUE(run_until([&] { return !published().live; }));

  // The rules are known to be signed but are not at hand: the map leads nowhere.
  keeper_->change_state([&](KeeperState& state) { state.load_problem = "damaged"; });
  keeper_->signal_change();
  ASSERT_TRUE(run_until([&] { return published().peer_map->peers.empty(); }));
  EXPECT_EQ(published().peer_map->label, "one");
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(NetworkMapWatchTest, NotEnrolledAndNoMemberForgetsTheMapAndEndsTheWatch) {
  save(machine_key_.id(), map_named("saved"));
  start(folder_.path());
  script_.push_back(refusal(proto::ControlErrorCode::NotEnrolled));
  ASSERT_TRUE(run_until([&] { return ended_; }));
  EXPECT_EQ(map_->current(), (NetworkMapChannel::Seen{NetworkMapState{std::nullopt, false, true},
                                                      map_->current().version, true}));
  EXPECT_FALSE(fs::exists(folder_.path() / NETWORK_MAP_FILE));
}

TEST_F(NetworkMapWatchTest, AnotherRefusalIsRetriedAfterTheBackOff) {
  start(std::nullopt);
  script_.push_back(refusal(proto::ControlErrorCode::Forbidden));
  ASSERT_TRUE(run_until([&] { return requests_.size() == 1 && script_.empty(); }));
  settle();
  clock_.advance(500ms);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 2; }));
  EXPECT_FALSE(ended_);
  EXPECT_FALSE(published().not_enrolled);
}

} // namespace
} // namespace quorvel::mesh
