// The engine started as the service starts it: its timers, its inputs, and its end.

#include "engine_fixture.h"

#include "quorvel/network/engine/engine_loop.h"

#include "quorvel/ip/local_frame.h"
#include "quorvel/ip/net_messages.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

TEST(EngineLoop, TheIdleCheckRunsEveryTenthOfTheIdleTimeButNotMoreOftenThanFiftyMs) {
  EXPECT_EQ(idle_check_period(300s), 30s);
  EXPECT_EQ(idle_check_period(300ms), 50ms);
  EXPECT_EQ(idle_check_period(0s), 50ms);
}

struct StartedEngine : ::testing::Test {
  // The rules keeper's files; it outlives everything that holds the keeper.
  asio::thread_pool files{1};
  base::ManualClock clock;
  boost::asio::io_context io;
  base::testing::TempFolder folder;
  std::shared_ptr<mesh::NetworkMapChannel> map = std::make_shared<mesh::NetworkMapChannel>();
  std::shared_ptr<base::WatchValue<bool>> ready = std::make_shared<base::WatchValue<bool>>(true);
  bool input_task_ran = false;
  std::shared_ptr<base::WatchValue<ExitSettings>> exit =
      std::make_shared<base::WatchValue<ExitSettings>>();
  std::filesystem::path pipe = folder.path() / "no-helper";
  std::shared_ptr<mesh::RulesKeeper> keeper;
  std::shared_ptr<base::WatchValue<bool>> trust_https;
  std::shared_ptr<testing::FakeConnector> connector;
  std::optional<EngineHandle> handle;

  void start() {
    EngineStart start;
    start.self = testing::new_endpoint_id();
    connector = std::make_shared<testing::FakeConnector>(io.get_executor(), clock);
    start.connector = connector;
    start.state_dir = folder.path();
    start.net_pipe = pipe;
    start.keeper = keeper;
    start.trust_https = trust_https;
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
  // Runs the loop until `done` holds; the real-time bound only ends a hung test.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.run_for(5ms);
      io.restart();
    }
    return done();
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

TEST_F(StartedEngine, StoppingEndsThePeersLinksWithTheMainLoop) {
  start();
  testing::EngineFixture reference;
  map->set(mesh::NetworkMapState{reference.map, true, false});
  run();
  ASSERT_TRUE(handle->incoming->try_send(
      boost::system::error_code{},
      ip::testing::tcp_packet(testing::EngineFixture::ME, 4000, testing::EngineFixture::A_V4, 22)));
  run();
  ASSERT_TRUE(connector->made.contains(reference.a)) << "the packet made a link";
  EXPECT_EQ(handle->peer_tasks->live_tasks(), 1u) << "its receive task";

  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
  EXPECT_EQ(handle->peer_tasks->live_tasks(), 0u);
}

// The loop waits on the inbox and the adapter's packets together: an input must be handled
// whether the packet queue was empty, held packets, or was full when it came.
TEST_F(StartedEngine, HandlesAnInputThatComesWhileThePacketQueueIsEmptyBusyOrFull) {
  start();
  testing::EngineFixture reference;
  // A packet of no known kind: routed by being dropped.
  const base::Bytes stray{0x00, 0x01, 0x02};
  struct Case {
    const char* queue;
    std::size_t packets;
  };
  for (const Case& c : {Case{"empty", 0}, Case{"busy", 3}, Case{"full", ADAPTER_PACKET_QUEUE}}) {
    SCOPED_TRACE(c.queue);
    map->set(mesh::NetworkMapState{});
    run();
    ASSERT_EQ(handle->adapter->current().value, std::nullopt);
    // Full: sent until the queue takes no more, so that the inbox finds no room for its wake.
    for (std::size_t i = 0; i < c.packets; ++i) {
      ASSERT_TRUE(handle->incoming->try_send(boost::system::error_code{}, stray));
    }
    if (c.packets == ADAPTER_PACKET_QUEUE) {
      std::size_t more = 0;
      while (more < ADAPTER_PACKET_QUEUE &&
             handle->incoming->try_send(boost::system::error_code{}, stray)) {
        ++more;
      }
      ASSERT_FALSE(handle->incoming->try_send(boost::system::error_code{}, stray));
    }
    map->set(mesh::NetworkMapState{reference.map, true, false});
    run();
    EXPECT_TRUE(handle->adapter->current().value.has_value());
  }
  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
}

// The network helper's side of the pipe: it answers the introduction in version 3 and keeps
// every request after it, until the link hangs up.
class ScriptedHelper {
public:
  ScriptedHelper(asio::io_context& io, const std::filesystem::path& pipe) : acceptor_(io) {
    acceptor_.open(local());
    acceptor_.bind(local::endpoint(pipe.string()));
    acceptor_.listen();
    base::spawn(io.get_executor(), "helper", serve(), [](base::Result<void>) {});
  }

  // The certificates of each `Authorities` request, in order.
  std::vector<std::vector<base::Bytes>> authorities() const {
    std::vector<std::vector<base::Bytes>> asked;
    for (const ip::NetRequest& request : requests_) {
      if (const auto* sent = std::get_if<ip::NetRequest::Authorities>(&request.value)) {
        asked.push_back(sent->certificates);
      }
    }
    return asked;
  }
  std::size_t requests() const { return requests_.size(); }

private:
  asio::awaitable<base::Result<void>> serve() {
    auto [accept_error, stream] =
        co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) {
      co_return base::ok();
    }
    auto hello = co_await ip::read_local_frame<ip::NetRequest>(stream);
    EXPECT_TRUE(hello);
    base::Bytes version;
    EXPECT_TRUE(
        ip::write_local_frame<ip::NetReply>(version, ip::NetReply{ip::NetReply::Version{3}}));
    (void)co_await asio::async_write(stream, asio::buffer(version),
                                     asio::as_tuple(asio::use_awaitable));
    for (;;) {
      auto item = co_await ip::read_local_frame<ip::NetRequest>(stream);
      if (!item) {
        co_return base::ok();
      }
      if (auto* request = std::get_if<ip::NetRequest>(&*item)) {
        requests_.push_back(std::move(*request));
      }
    }
  }

  local::acceptor acceptor_;
  std::vector<ip::NetRequest> requests_;
};

// Rules with HTTPS on and one authority in force: the admin's, for office.quorvel.
struct HttpsRules {
  crypto::testing::TestAuthority authority = crypto::testing::TestAuthority::make(
      crypto::testing::network_authority_spec({"office.quorvel"}));
  mesh::Document document;

  explicit HttpsRules(const crypto::EndpointId& machine) {
    const proto::EndpointId admin_id{proto::EndpointId::Array{2}};
    document.name = "Office";
    document.dns.domain = "office";
    mesh::Member admin;
    admin.id = admin_id;
    admin.name = "laptop";
    admin.place = proto::Place::App;
    admin.role = proto::MemberRole::Admin;
    mesh::Member self;
    self.id = machine;
    self.name = "desk";
    document.devices = {admin, self};
    document.https = {true, true, {proto::Authority{admin_id, authority.der}}};
  }
};

TEST_F(StartedEngine, AsksTheHelperToTrustTheNetworksAuthoritiesOnlyWhileTrustHttpsIsOn) {
  testing::EngineFixture reference;
  keeper = std::make_shared<mesh::RulesKeeper>(reference.me, testing::new_endpoint_id(), files);
  const auto hold = [this](const mesh::Document& document) {
    auto known = std::make_shared<mesh::Known>();
    known->document = document;
    keeper->change_state([&](mesh::KeeperState& state) { state.known = known; });
    keeper->signal_change();
  };
  HttpsRules rules(reference.me);
  hold(rules.document);
  trust_https = std::make_shared<base::WatchValue<bool>>(false);
  pipe = folder.path() / "helper";
  ScriptedHelper helper(io, pipe);
  start();
  map->set(mesh::NetworkMapState{reference.map, true, false});
  ASSERT_TRUE(run_until([&] { return helper.requests() > 0; }));
  EXPECT_TRUE(helper.authorities().empty()) << "trust is off: nothing to ask";

  const std::vector<base::Bytes> in_force{rules.authority.der};
  trust_https->set(true);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 1; }));
  EXPECT_EQ(helper.authorities().back(), in_force);

  trust_https->set(false);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 2; }));
  EXPECT_TRUE(helper.authorities().back().empty());

  trust_https->set(true);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 3; }));
  EXPECT_EQ(helper.authorities().back(), in_force);

  // The rules turn HTTPS off: the network has no authority in force any more.
  mesh::Document off = rules.document;
  off.https.on = false;
  hold(off);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 4; }));
  EXPECT_TRUE(helper.authorities().back().empty());

  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
}

} // namespace
} // namespace quorvel::network
