// The network map watch against a scripted control plane on loopback, with the node's timers
// on a manual clock.

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "../scripted_watch_fixture.h"

#include "quorvel/base/watch_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::PeerMapReply;

// Each call builds the same peer with the same fixed id, so two maps with equal labels compare
// equal and maps with different labels do not. The tests rely on both, as they compare whole
// states and send an equal map twice.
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

// The error text is the same for every code, so only the code can make the watch act differently.
PeerMapReply refusal(proto::ControlErrorCode code) {
  return PeerMapReply{PeerMapReply::Refused{proto::ControlError{code, "no"}}};
}

// The request frames: length 2, `WatchMap` (index 4), then whether this device serves.
constexpr std::string_view WATCH_NOT_SERVING = "000000020400";
constexpr std::string_view WATCH_SERVING = "000000020401";

class NetworkMapWatchTest : public testing::ScriptedWatchFixture<PeerMapReply, NetworkMapState> {
protected:
  void SetUp() override { serve_watches(proto::NETWORK_PROTOCOL); }

  // With no folder there is no saved map to start from. The watch shares `serving_` with the test,
  // so a later set() on it reaches the running watch.
  void start(std::optional<fs::path> folder) {
    NetworkMapWatch watch = start_network_map_watch(
        node_, ControlPlaneAddress{machine_key_.id(), {}}, serving_, folder, keeper_);
    run_watch("network map watch", watch.map, std::move(watch.task));
  }

  // The file belongs to a network id made of the control plane's endpoint id, so `control` decides
  // whether the watch accepts the map. A failed ASSERT here leaves only this helper; the test body
  // goes on.
  void save(const crypto::EndpointId& control, const proto::PeerMap& map) {
    NetworkId network{};
    std::ranges::copy(control.bytes(), network.begin());
    ASSERT_TRUE(write_network_map_file(folder_.path(), network, map));
  }
  // Looks under the machine's id, which is the control plane that start() gives the watch.
  std::optional<proto::PeerMap> saved() const {
    NetworkId network{};
    std::ranges::copy(machine_key_.id().bytes(), network.begin());
    return read_network_map_file<proto::PeerMap>(folder_.path(), network);
  }

  // Holds false until a test sets it, which is why the first request is WATCH_NOT_SERVING.
  std::shared_ptr<base::WatchValue<bool>> serving_ = std::make_shared<base::WatchValue<bool>>();
};

TEST_F(NetworkMapWatchTest, StartsFromTheSavedMapThenSavesAndPublishesTheControlPlanesMaps) {
  save(machine_key_.id(), map_named("saved"));
  start(folder_.path());
  // The fields are the map, live and not_enrolled. No answer is scripted yet, so the saved map
  // shows but does not count as live.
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
  // An empty script shows only that the answer was taken. Without settling, the version could be
  // compared before the watch has handled the map.
  settle();
  EXPECT_EQ(version(), at_one);
}

TEST_F(NetworkMapWatchTest, AMapSavedForAnotherControlPlaneIsNoStart) {
  // The device's own id stands in for another control plane; it only has to differ from the
  // machine's id.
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
  ASSERT_TRUE(watch_opens_after(2, 500ms));

  // The first map of the new watch equals the published one: readers are woken, the file is
  // not written again.
  fs::remove(folder_.path() / NETWORK_MAP_FILE);
  // Read while the map is not live. The next map changes nothing but the live flag, and that alone
  // has to raise the version, unlike the repeated map in the first test.
  const std::uint64_t before = version();
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));
  EXPECT_GT(version(), before);
  EXPECT_FALSE(fs::exists(folder_.path() / NETWORK_MAP_FILE));

  // A received map starts the back-off over at half a second.
  script_.push_back(std::nullopt);
  ASSERT_TRUE(run_until([&] { return !published().live; }));
  // The back-off timer has to be set before the manual clock moves, or the advance would not count
  // towards it. No more than 500ms pass, so a back-off that had grown since the first failure
  // would leave the requests at two.
  settle();
  clock_.advance(500ms);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 3; }));
}

TEST_F(NetworkMapWatchTest, AChangeOfServingOpensANewWatchAtOnce) {
  start(std::nullopt);
  script_.push_back(answer(map_named("one")));
  ASSERT_TRUE(run_until([&] { return published().live; }));

  serving_->set(true);
  // The clock is not advanced, so a new watch that waited for a back-off would never open here.
  ASSERT_TRUE(run_until([&] { return requests_.size() == 2; }));
  EXPECT_EQ(requests_[1], WATCH_SERVING);
  // The new watch has had no answer yet; the map from the old one stays live across the change.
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
  // Signalled after the change, so that whoever wakes finds the new state.
  keeper_->signal_change();
  ASSERT_TRUE(run_until([&] { return published().peer_map->peers.empty(); }));
  EXPECT_EQ(published().peer_map->label, "one");
  // The clock stood still, so the back-off is not over: the map was filtered again from what the
  // watch already held, without a new request.
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(NetworkMapWatchTest, NotEnrolledAndNoMemberForgetsTheMapAndEndsTheWatch) {
  save(machine_key_.id(), map_named("saved"));
  start(folder_.path());
  script_.push_back(refusal(proto::ControlErrorCode::NotEnrolled));
  ASSERT_TRUE(run_until([&] { return ended_; }));
  // The version is compared with itself, so only the state and the last flag can make this fail.
  EXPECT_EQ(channel_->current(),
            (NetworkMapChannel::Seen{NetworkMapState{std::nullopt, false, true},
                                     channel_->current().version, true}));
  EXPECT_FALSE(fs::exists(folder_.path() / NETWORK_MAP_FILE));
}

TEST_F(NetworkMapWatchTest, AnotherRefusalIsRetriedAfterTheBackOff) {
  start(std::nullopt);
  script_.push_back(refusal(proto::ControlErrorCode::Forbidden));
  ASSERT_TRUE(run_until([&] { return requests_.size() == 1 && script_.empty(); }));
  settle();
  clock_.advance(500ms);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 2; }));
  // Only NotEnrolled may end the watch and drop the map; after Forbidden it asks again and does
  // not report the device as not enrolled.
  EXPECT_FALSE(ended_);
  EXPECT_FALSE(published().not_enrolled);
}

} // namespace
} // namespace quorvel::mesh
