// Releasing the kill switch while the private network is off: what the state folder and the
// published exit settings show after the network helper confirmed, stayed silent, or was not
// there, and that nothing is asked when nothing holds.

#include "quorvel/network/service/kill_switch.h"
#include "quorvel/network/service/service_state.h"

#include "quorvel/ip/local_frame.h"
#include "quorvel/ip/net_messages.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/transport/testing/captured_log.h"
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
    auto releasing = [this, &done]() -> asio::awaitable<base::Result<void>> {
      co_await kill_switch_off(*state_);
      done = true;
      co_return base::ok();
    };
    base::spawn(io_.get_executor(), "release", releasing(), [](base::Result<void>) {});
    if (helper == Helper::Silent) {
      // The clock moves on until the wait for the silent helper has ended, however late the
      // release reaches it on a loaded machine.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!done && std::chrono::steady_clock::now() < deadline) {
        clock_.advance(1s);
        run_for(5ms, done);
      }
    }
    run_for(10s, done);
    ASSERT_TRUE(done);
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
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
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

} // namespace
} // namespace quorvel::network
