// The engine started as the service starts it: its timers, its inputs, and its end.

#include "engine_fixture.h"

#include "quorvel/network/engine/engine_loop.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace quorvel::network {
namespace {

using namespace std::chrono_literals;

TEST(EngineLoop, TheIdleCheckRunsEveryTenthOfTheIdleTimeButNotMoreOftenThanFiftyMs) {
  EXPECT_EQ(idle_check_period(300s), 30s);
  EXPECT_EQ(idle_check_period(300ms), 50ms);
  EXPECT_EQ(idle_check_period(0s), 50ms);
}

struct StartedEngine : ::testing::Test {
  base::ManualClock clock;
  boost::asio::io_context io;
  base::testing::TempFolder folder;
  std::shared_ptr<mesh::NetworkMapChannel> map = std::make_shared<mesh::NetworkMapChannel>();
  std::shared_ptr<base::WatchValue<bool>> ready = std::make_shared<base::WatchValue<bool>>(true);
  bool input_task_ran = false;
  std::shared_ptr<base::WatchValue<ExitSettings>> exit =
      std::make_shared<base::WatchValue<ExitSettings>>();
  std::optional<EngineHandle> handle;

  void start() {
    EngineStart start;
    start.self = testing::new_endpoint_id();
    start.connector = std::make_shared<testing::FakeConnector>(io.get_executor(), clock);
    start.state_dir = folder.path();
    start.net_pipe = folder.path() / "no-helper";
    start.network_map = map;
    start.exit_setting = exit;
    start.subnet_switch = std::make_shared<base::WatchValue<SubnetsChoice>>();
    start.adapter_ready = ready;
    start.input_tasks.push_back(InputTask{"input", waits_for_ever()});
    handle = start_packet_engine(io.get_executor(), clock, std::move(start));
    run();
  }
  boost::asio::awaitable<base::Result<void>> waits_for_ever() {
    input_task_ran = true;
    co_return co_await clock.wait_for(std::chrono::hours(24 * 365));
  }
  void run() {
    for (int i = 0; i < 20; ++i) {
      io.poll();
      io.restart();
    }
  }
  void stop() {
    bool stopped = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await stop_packet_engine(*handle, clock);
          stopped = true;
        },
        boost::asio::detached);
    for (int i = 0; i < 100 && !stopped; ++i) {
      run();
      clock.advance(100ms);
    }
    ASSERT_TRUE(stopped);
  }
};

TEST_F(StartedEngine, FollowsTheMapAndEndsEveryTaskWhenStoppedItsInputTasksFirst) {
  start();
  EXPECT_EQ(handle->adapter->current().value, std::nullopt) << "no map, no adapter";
  EXPECT_EQ(handle->exit_status->current().value->choice, "off");

  testing::EngineFixture reference;
  map->set(mesh::NetworkMapState{reference.map, true, false});
  run();
  ASSERT_TRUE(handle->adapter->current().value.has_value());
  EXPECT_EQ(handle->adapter->current().value->own_ipv4, reference.map.me.v4);
  EXPECT_EQ(handle->adapter_state->current().value,
            ip::NetLinkStatus(std::string("the network service is not installed or does not run")))
      << "the link asks for the adapter, and no helper listens";
  EXPECT_FALSE(ready->current().value) << "the map watch says this device serves nothing";
  EXPECT_TRUE(input_task_ran);
  const std::uint64_t version = handle->adapter->current().version;
  proto::PeerMap renamed = reference.map;
  renamed.peers.front().name = "another";
  map->set(mesh::NetworkMapState{renamed, true, false});
  run();
  EXPECT_EQ(handle->adapter->current().version, version) << "the own addresses did not change";

  exit->set(ExitSettings{ExitChoice{ExitChoice::Any{}}, false, true});
  run();
  EXPECT_EQ(handle->exit_status->current().value->problem,
            "no exit can be used: an admin has to approve one and a rule has to name this "
            "device; internet traffic stops until then, or until you turn it off");

  map->set(mesh::NetworkMapState{});
  run();
  EXPECT_EQ(handle->adapter->current().value, std::nullopt);

  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
  EXPECT_EQ(handle->peer_tasks->live_tasks(), 0u);
  EXPECT_TRUE(handle->adapter->current().closed);
}

} // namespace
} // namespace quorvel::network
