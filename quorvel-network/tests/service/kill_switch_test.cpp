// Releasing the kill switch: while the private network is off, over a connection of its own,
// with what the state folder and the published exit settings show after the network helper
// confirmed, stayed silent, or was not there, and that nothing is asked when nothing holds;
// while it runs, over the packet engine's link to the helper, whose answer is awaited, unless
// the engine has no map yet and so no link.

#include "quorvel/network/service/kill_switch.h"
#include "quorvel/network/service/service_state.h"

#include "../engine/engine_fixture.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/transport/testing/captured_log.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the network helper on the test's pipe does.
enum class Helper { Absent, Confirms, Silent };

std::string saved_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

base::Bytes frames_of(const std::vector<ip::NetReply>& replies) {
  base::Bytes out;
  for (const ip::NetReply& reply : replies) {
    EXPECT_TRUE(ip::write_local_frame<ip::NetReply>(out, reply));
  }
  return out;
}

// Reads the service's requests, answers with `script`, and holds the connection until the
// service hangs up.
asio::awaitable<base::Result<void>> serve_once(sys::PipeListener& listener, base::Bytes script,
                                               std::shared_ptr<int> connections) {
  auto accepted = co_await listener.accept();
  if (!accepted) {
    co_return std::move(accepted.error());
  }
  ++*connections;
  sys::LocalStream stream = std::move(*accepted);
  std::array<std::uint8_t, 13> requests{};
  (void)co_await asio::async_read(stream, asio::buffer(requests),
                                  asio::as_tuple(asio::use_awaitable));
  (void)co_await asio::async_write(stream, asio::buffer(script),
                                   asio::as_tuple(asio::use_awaitable));
  for (;;) {
    std::array<std::uint8_t, 64> more{};
    auto [code, got] =
        co_await stream.async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::ok();
    }
  }
}

class KillSwitchTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the network helper's pipe must be served by root";
    }
    transport::testing::init_test_logging();
  }

  // Runs `kill_switch_off` on a state with `before` saved, the network off; moves the clock past
  // the limit once the helper has answered and the release still waits.
  void release(const ExitSettings& before, Helper helper) {
    fs::create_directories(dir());
    if (before != ExitSettings{}) {
      ASSERT_TRUE(save_exit_settings(dir(), before));
    }
    RunOptions options;
    options.state_dir = dir();
    options.net_pipe = pipe_;
    state_ = std::make_unique<ServiceState>(
        read_service_state(options, ServiceRuntime{io_.get_executor(), &pool_, &clock_}));
    std::optional<sys::PipeListener> listener;
    if (helper != Helper::Absent) {
      fs::create_directories(pipe_.parent_path());
      auto bound = sys::PipeListener::bind(io_.get_executor(), pipe_, sys::PipeAccess::Owner);
      ASSERT_TRUE(bound) << bound.error().chain_text();
      listener.emplace(std::move(*bound));
      const base::Bytes script =
          helper == Helper::Confirms
              ? frames_of({ip::NetReply{ip::NetReply::Version{3}},
                           ip::NetReply{ip::NetReply::ExitStatus{false, false, std::nullopt}}})
              : base::Bytes{};
      base::spawn(io_.get_executor(), "helper", serve_once(*listener, script, connections_),
                  [](base::Result<void>) {});
    }
    bool done = false;
    start_releasing(done);
    if (helper == Helper::Silent) {
      // The clock moves on until the wait for the silent helper has ended, however late the
      // release reaches it on a loaded machine.
      advance_until(done);
    }
    run_for(10s, done);
    ASSERT_TRUE(done);
  }

  // Runs `kill_switch_off` beside the test; `done` is set once it has returned.
  void start_releasing(bool& done) {
    base::spawn(io_.get_executor(), "release", releasing(&done), [](base::Result<void>) {});
  }
  asio::awaitable<base::Result<void>> releasing(bool* done) {
    co_await kill_switch_off(*state_);
    *done = true;
    co_return base::ok();
  }

  // Moves the clock on a second at a time until `done`, or for at most 10 seconds.
  void advance_until(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      clock_.advance(1s);
      run_for(5ms, done);
    }
  }

  void run_for(std::chrono::milliseconds most, const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) {
        io_.restart();
      }
      io_.run_for(5ms);
    }
  }

  fs::path dir() const { return folder_.path() / "state"; }

  base::testing::TempFolder folder_;
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-net";
  // Outlives the context, whose pending waits it holds.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::unique_ptr<ServiceState> state_;
  std::shared_ptr<int> connections_ = std::make_shared<int>(0);
};

TEST_F(KillSwitchTest, TheExitGoesOffAndOnlyTheHelpersConfirmationTakesTheKillSwitchAway) {
  const ExitSettings held_by_any{ExitChoice{ExitChoice::Any{}}, true, true};
  const ExitSettings held_while_off{ExitChoice{}, false, true};
  const struct {
    const char* name;
    ExitSettings before;
    Helper helper;
    bool exit_on_after;
    std::string warning; // empty: none
  } cases[] = {
      {"confirmed", held_by_any, Helper::Confirms, false, ""},
      {"confirmed with no exit chosen", held_while_off, Helper::Confirms, false, ""},
      {"silent", held_by_any, Helper::Silent, true,
       "could not turn the kill switch off: quorvel-net does not answer"},
      {"absent", held_by_any, Helper::Absent, true,
       "could not turn the kill switch off: the network service is not installed or does not "
       "run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path() / "protected");
    transport::testing::CapturedLog log("error,quorvel_network=warn");
    release(c.before, c.helper);
    EXPECT_EQ(saved_text(dir() / "exit"), c.before.lan ? "off\nlan\n" : "off\nno-lan\n");
    EXPECT_EQ(fs::exists(dir() / "exit-on"), c.exit_on_after);
    const ExitSettings published = state_->exit->current().value;
    EXPECT_TRUE(published.choice.is_off());
    EXPECT_EQ(published.lan, c.before.lan);
    EXPECT_EQ(published.exit_on, c.exit_on_after);
    const std::vector<std::string> warned = log.lines_with("kill switch");
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty()) << warned.front();
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned.front().find(c.warning), std::string::npos) << warned.front();
    }
  }
}

TEST_F(KillSwitchTest, NothingIsWrittenOrAskedWhenNoExitIsChosenAndNothingHolds) {
  release(ExitSettings{}, Helper::Silent);
  EXPECT_EQ(*connections_, 0);
  EXPECT_FALSE(fs::exists(dir() / "exit"));
  EXPECT_FALSE(fs::exists(dir() / "exit-on"));
}

// The network helper as the engine's link meets it: it takes the introduction and the link's
// requests, answers an exit wish with a report of the kill switch on and, when `confirms`, the
// request for no exit with a report of it off; it keeps the exit requests it got.
asio::awaitable<base::Result<void>>
serve_engine_link(sys::PipeListener& listener, bool confirms, std::shared_ptr<int> connections,
                  std::shared_ptr<std::vector<std::optional<ip::ExitWish>>> exits) {
  auto accepted = co_await listener.accept();
  if (!accepted) {
    co_return std::move(accepted.error());
  }
  ++*connections;
  sys::LocalStream stream = std::move(*accepted);
  for (;;) {
    auto frame = co_await ip::read_local_frame<ip::NetRequest>(stream);
    if (!frame) {
      co_return base::ok(); // the link hung up
    }
    const auto* request = std::get_if<ip::NetRequest>(&*frame);
    std::optional<ip::NetReply> reply;
    if (request && std::holds_alternative<ip::NetRequest::Introduction>(request->value)) {
      reply = ip::NetReply{ip::NetReply::Version{3}};
    } else if (const auto* exit =
                   request ? std::get_if<ip::NetRequest::Exit>(&request->value) : nullptr) {
      exits->push_back(exit->wish);
      if (exit->wish) {
        reply = ip::NetReply{ip::NetReply::ExitStatus{true, true, std::nullopt}};
      } else if (confirms) {
        reply = ip::NetReply{ip::NetReply::ExitStatus{false, false, std::nullopt}};
      }
    }
    if (reply) {
      const base::Bytes bytes = frames_of({*reply});
      (void)co_await asio::async_write(stream, asio::buffer(bytes),
                                       asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The private network runs: its engine's link has the helper hold an exit with the kill switch
// on when the release begins.
class KillSwitchOverEngineLinkTest : public KillSwitchTest {
protected:
  void TearDown() override { stop_running(); }

  void stop_running() {
    if (!state_ || !state_->network) {
      return;
    }
    RunningNetwork running = std::move(*state_->network);
    state_->network.reset();
    auto stopping = stop_packet_engine(std::move(*running.engine), clock_);
    EXPECT_TRUE(transport::testing::run_in_clock_time(io_, clock_, std::move(stopping),
                                                      std::chrono::milliseconds(100)));
    EXPECT_TRUE(
        transport::testing::run(io_, transport::testing::close_endpoint(running.node.endpoint)));
    // The helper's side ends with the link's connection.
    run_for(10s, *helper_done_);
    EXPECT_TRUE(*helper_done_);
    listener_.reset();
  }

  // The state with an exit held, and the helper's pipe listening.
  void hold_exit_before_start() {
    fs::create_directories(dir());
    ASSERT_TRUE(save_exit_settings(dir(), held_by_any_));
    RunOptions options;
    options.state_dir = dir();
    options.net_pipe = pipe_;
    state_ = std::make_unique<ServiceState>(
        read_service_state(options, ServiceRuntime{io_.get_executor(), &pool_, &clock_}));
    fs::create_directories(pipe_.parent_path());
    auto bound = sys::PipeListener::bind(io_.get_executor(), pipe_, sys::PipeAccess::Owner);
    ASSERT_TRUE(bound) << bound.error().chain_text();
    listener_.emplace(std::move(*bound));
  }

  void serve_helper(asio::awaitable<base::Result<void>> serving) {
    base::spawn(io_.get_executor(), "helper", std::move(serving),
                [done = helper_done_](base::Result<void>) { *done = true; });
  }

  // The engine runs, with the test's map or waiting for its first one.
  void start_engine(bool with_map) {
    const mesh::DeviceKey key = *mesh::DeviceKey::generate();
    auto lookup = std::make_shared<transport::MemoryLookup>();
    mesh::MeshNode node{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_},
                        {},
                        mesh::testing::bind_loopback_endpoint(io_.get_executor(), key, {}, lookup),
                        lookup};
    EngineStart start;
    start.self = key.id();
    start.connector = std::make_shared<testing::FakeConnector>(io_.get_executor(), clock_);
    start.state_dir = dir();
    start.net_pipe = pipe_;
    auto map = std::make_shared<mesh::NetworkMapChannel>();
    if (with_map) {
      map->set(mesh::NetworkMapState{testing::EngineFixture().map, true, false});
    }
    start.network_map = map;
    start.exit_setting = state_->exit;
    start.subnet_switch = state_->subnets;
    start.adapter_ready = std::make_shared<base::WatchValue<bool>>(false);
    RunningNetwork running{node, std::make_shared<mesh::ControlProblem>(),
                           std::make_unique<base::StopSource>(io_.get_executor())};
    running.engine = start_packet_engine(io_.get_executor(), clock_, std::move(start));
    state_->network = std::move(running);
  }

  void start_running(bool helper_confirms) {
    hold_exit_before_start();
    if (HasFatalFailure()) {
      return;
    }
    serve_helper(serve_engine_link(*listener_, helper_confirms, connections_, exits_));
    start_engine(true);
    const auto report = state_->network->engine->helper_exit_report;
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      run_for(5ms, held);
      held = report->current().value && report->current().value->kill_switch_on;
    }
    ASSERT_TRUE(held) << "the helper holds the exit the engine asked for; connections "
                      << *connections_ << ", exit requests " << exits_->size() << ", link "
                      << state_->network->engine->adapter_state->current().value.index();
  }

  const ExitSettings held_by_any_{ExitChoice{ExitChoice::Any{}}, true, true};
  std::optional<sys::PipeListener> listener_;
  std::shared_ptr<bool> helper_done_ = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<std::optional<ip::ExitWish>>> exits_ =
      std::make_shared<std::vector<std::optional<ip::ExitWish>>>();
};

TEST_F(KillSwitchOverEngineLinkTest, TheHelpersAnswerOnTheLinkIsAwaitedAndNoConnectionIsMade) {
  for (const bool confirms : {true, false}) {
    SCOPED_TRACE(confirms ? "the helper confirms" : "the helper stays silent");
    stop_running();
    *helper_done_ = false;
    *connections_ = 0;
    exits_->clear();
    fs::remove_all(folder_.path() / "protected");
    fs::remove_all(dir());
    start_running(confirms);
    if (HasFatalFailure()) {
      return;
    }
    transport::testing::CapturedLog log("error,quorvel_network=warn");
    bool done = false;
    start_releasing(done);
    if (confirms) {
      run_for(10s, done);
    } else {
      // The clock moves on until the wait for the helper's answer has ended.
      advance_until(done);
    }
    ASSERT_TRUE(done);

    // The engine's link carried the choice; the helper was asked nothing over another
    // connection.
    EXPECT_EQ(*connections_, 1);
    ASSERT_GE(exits_->size(), 2u);
    EXPECT_TRUE(exits_->front().has_value());
    EXPECT_EQ(exits_->back(), std::nullopt);
    EXPECT_EQ(saved_text(dir() / "exit"), "off\nlan\n");
    const ExitSettings published = state_->exit->current().value;
    EXPECT_TRUE(published.choice.is_off());
    EXPECT_TRUE(published.exit_on) << "left as it is; the engine deletes exit-on";
    const std::vector<std::string> warned = log.lines_with("kill switch");
    if (confirms) {
      EXPECT_TRUE(warned.empty()) << warned.front();
      // The engine takes `exit-on` away once it sees the helper's answer.
      bool gone = false;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!gone && std::chrono::steady_clock::now() < deadline) {
        run_for(5ms, gone);
        gone = !fs::exists(dir() / "exit-on");
      }
      EXPECT_TRUE(gone);
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned.front().find("quorvel-net did not say that the kill switch is off"),
                std::string::npos)
          << warned.front();
      EXPECT_TRUE(fs::exists(dir() / "exit-on"));
    }
  }
}

// Before its first map the engine asks the helper for no adapter, so its link does not connect:
// the kill switch that an earlier run left behind is released over a connection of its own, and
// at once rather than after a wait for a report that cannot come.
TEST_F(KillSwitchOverEngineLinkTest, WithoutAMapYetTheHelperIsAskedOverAConnectionOfItsOwn) {
  hold_exit_before_start();
  ASSERT_FALSE(HasFatalFailure());
  serve_helper(
      serve_once(*listener_,
                 frames_of({ip::NetReply{ip::NetReply::Version{3}},
                            ip::NetReply{ip::NetReply::ExitStatus{false, false, std::nullopt}}}),
                 connections_));
  start_engine(false);
  transport::testing::CapturedLog log("error,quorvel_network=warn");
  bool done = false;
  start_releasing(done);
  run_for(10s, done);
  ASSERT_TRUE(done) << "still waiting for the engine's link";
  EXPECT_EQ(*connections_, 1);
  EXPECT_EQ(saved_text(dir() / "exit"), "off\nlan\n");
  EXPECT_FALSE(fs::exists(dir() / "exit-on"));
  const ExitSettings published = state_->exit->current().value;
  EXPECT_TRUE(published.choice.is_off());
  EXPECT_FALSE(published.exit_on);
  const std::vector<std::string> warned = log.lines_with("kill switch");
  EXPECT_TRUE(warned.empty()) << warned.front();
}

} // namespace
} // namespace quorvel::network
