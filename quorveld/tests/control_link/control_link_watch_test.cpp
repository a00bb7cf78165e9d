// The control link's watch against a control plane on loopback that answers every watch with an
// empty Fleet and keeps what comes up it: which addresses are sent when, and what the link logs
// when it loses the watch or finds that the computer slept. The link's clock is a manual one
// whose wall-clock reading a test moves on alone, as a sleeping computer's does.

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/control_link/control_link.h"
#include "quorvel/agent/control_link/link_pacing.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/accept_each.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Event = proto::ControlWatchEvent;

// A manual clock whose wall-clock reading can also move on alone.
class SleepingClock final : public base::Clock {
public:
  time_point now() const override { return manual_.now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return manual_.wall_now() + slept_;
  }
  asio::awaitable<base::Result<void>> wait_until(time_point deadline) override {
    return manual_.wait_until(deadline);
  }

  void advance(duration by) { manual_.advance(by); }
  // The computer sleeps: only the wall clock moves.
  void sleep(duration by) { slept_ += by; }

private:
  base::ManualClock manual_;
  duration slept_{0};
};

// What the control plane saw: per watch, the addresses sent up it; and the event half of each
// watch, for a test to send more events on.
struct Watches {
  std::vector<std::vector<proto::DeviceAddrs>> addresses;
  std::vector<transport::Connection> connections;
  std::vector<std::shared_ptr<transport::SendStream>> events;
};

asio::awaitable<void> serve_watch(transport::Connection connection, std::shared_ptr<Watches> seen) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return;
  }
  auto halves = std::move(*stream).split();
  auto request =
      co_await proto::receive_typed_message<proto::ControlRequestEnvelope>(halves.second);
  CO_ASSERT_OK(request);
  CO_ASSERT_TRUE(std::holds_alternative<proto::ControlRequest::Watch>(request->request.value));
  seen->addresses.emplace_back();
  const std::size_t watch = seen->addresses.size() - 1;
  auto events = std::make_shared<transport::SendStream>(std::move(halves.first));
  seen->events.push_back(events);
  const Event fleet{Event::Fleet{}};
  auto answered = co_await proto::send_typed_message(*events, fleet);
  CO_ASSERT_OK(answered);
  for (;;) {
    auto body = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
    if (!body) {
      co_return;
    }
    auto upload = proto::read_watch_upload(*body);
    CO_ASSERT_OK(upload);
    if (*upload) {
      if (const auto* addrs = std::get_if<proto::ControlWatchUpload::Addrs>(&(*upload)->value)) {
        seen->addresses[watch].push_back(addrs->addrs);
      }
    }
  }
}

asio::awaitable<void> send_fleet(std::shared_ptr<transport::SendStream> events, bool& sent) {
  const Event fleet{Event::Fleet{}};
  auto answered = co_await proto::send_typed_message(*events, fleet);
  CO_ASSERT_OK(answered);
  sent = true;
}

asio::awaitable<void> close_both(transport::Endpoint machine, transport::Endpoint control) {
  co_await machine.close();
  co_await control.close();
}

class ControlLinkWatch : public ::testing::Test {
protected:
  ControlLinkWatch() = default;
  // A control plane whose connections close after `idle` without a packet.
  explicit ControlLinkWatch(std::chrono::milliseconds idle)
      : control_(bind(control_key_, {std::string(proto::CONTROL_PROTOCOL)}, idle)) {}

  void SetUp() override {
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    base::log::set_filter(*base::log::Filter::parse("error,quorveld::control=info"));
    ::testing::internal::CaptureStderr();
    auto serve = [this](transport::Connection connection) {
      seen_->connections.push_back(connection);
      transport::testing::spawn(io_.get_executor(), serve_watch(std::move(connection), seen_));
    };
    transport::testing::spawn(io_.get_executor(), transport::testing::accept_each(control_, serve));
  }

  void TearDown() override {
    if (running_) {
      stop_.emit(asio::cancellation_type::terminal);
      until([this] { return !running_; });
    }
    // A stop is the link's normal end, wherever it finds the link.
    EXPECT_FALSE(escaped_) << "the link ended with an exception";
    (void)::testing::internal::GetCapturedStderr();
    base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
    transport::testing::run(io_, close_both(node_.endpoint, control_));
  }

  // Starts the link; its relay makes the public address probe due, and the probe's answer is
  // what the test sets.
  void start_link() {
    ControlLinkSetup setup{
        .relays = {"https://relay.example/"},
        .node = node_,
        .control = mesh::ControlPlaneAddress{control_key_.id(), control_addresses()},
        .state_folder = std::nullopt,
        .trust = new_trust({}),
        .audit = open_audit_log(folder_.path() / "audit.log", machine_key_, clock_).value(),
        .keeper = nullptr,
        .accounts = nullptr,
        .info = proto::DeviceInfo{"nas", "linux", "x86_64", "1"},
        .relays_changed = {},
        .probe_start = [this](std::vector<std::string>,
                              std::shared_ptr<ProbeAnswer> answer) { probe_ = answer; },
    };
    asio::co_spawn(io_, run_control_link(std::move(setup)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr escaped, base::Result<void> result) {
                         escaped_ = escaped;
                         ended_ = std::move(result);
                         running_ = false;
                       }));
    running_ = true;
  }

  // Stops the link, which ends with the stop as its result.
  void stop_link_expecting_the_stop() {
    stop_.emit(asio::cancellation_type::terminal);
    expect_the_stop_ends_it();
  }

  // The link, told to stop, ends with the stop as its result.
  void expect_the_stop_ends_it() {
    ASSERT_TRUE(until([this] { return !running_; }));
    EXPECT_FALSE(escaped_) << "the link ended with an exception";
    ASSERT_TRUE(ended_.has_value());
    ASSERT_FALSE(*ended_);
    EXPECT_TRUE(ended_->error().is(base::ErrorKind::Cancelled)) << ended_->error().chain_text();
  }

  proto::DeviceAddrs control_addresses() const {
    proto::DeviceAddrs addrs;
    for (const base::SocketAddress& address : control_.local_addresses()) {
      addrs.direct.push_back(address.to_string());
    }
    return addrs;
  }

  // Runs the io_context until `holds`, for at most ten seconds of real time.
  bool until(const std::function<bool()>& holds) {
    for (int round = 0; round < 2000 && !holds(); ++round) {
      io_.restart();
      io_.run_for(5ms);
    }
    return holds();
  }

  // One watch tick on the link's clock, and what it set off.
  void tick() {
    clock_.advance(WATCH_TICK);
    io_.restart();
    io_.run_for(50ms);
  }

  std::size_t watches() const { return seen_->addresses.size(); }
  std::size_t sent_in_last_watch() const {
    return seen_->addresses.empty() ? 0 : seen_->addresses.back().size();
  }

  // What the link logged so far.
  std::string logged() {
    log_ += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return log_;
  }
  bool logged_line(const std::string& text) { return logged().find(text) != std::string::npos; }

  static std::string reconnected_after(std::string_view seconds) {
    return fmt::format("INFO quorveld::control: reconnected to the control plane after {} s (1 "
                       "tries)",
                       seconds);
  }

  base::testing::TempFolder folder_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  SleepingClock clock_;
  const mesh::DeviceKey machine_key_ = *mesh::DeviceKey::generate();
  const mesh::DeviceKey control_key_ = *mesh::DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  transport::Endpoint control_ = bind(control_key_, {std::string(proto::CONTROL_PROTOCOL)});
  mesh::MeshNode node_{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
                       {},
                       bind(machine_key_, {}),
                       lookup_};
  std::shared_ptr<Watches> seen_ = std::make_shared<Watches>();
  std::shared_ptr<ProbeAnswer> probe_;
  asio::cancellation_signal stop_;
  bool running_ = false;
  std::exception_ptr escaped_;
  std::optional<base::Result<void>> ended_;
  std::string log_;

private:
  transport::Endpoint bind(const mesh::DeviceKey& key, std::vector<std::string> protocols,
                           std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    auto config = transport::testing::loopback_config(std::move(protocols));
    config.lookups = {lookup_};
    if (idle) {
      config.transport.idle_timeout = *idle;
    }
    return transport::Endpoint::bind(io_.get_executor(), *key.transport_key(), std::move(config))
        .value();
  }
};

TEST_F(ControlLinkWatch, AddressesGoUpWhenTheyChangeAndAgainOnEveryNewWatch) {
  start_link();
  // The first tick of a watch is at once.
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 1 && probe_ != nullptr; }));
  const proto::DeviceAddrs first = seen_->addresses[0][0];
  ASSERT_FALSE(first.direct.empty());
  for (int unchanged = 0; unchanged < 3; ++unchanged) {
    tick();
  }
  // The probe's answer comes first among the direct addresses of the next report.
  probe_->set(base::Ipv4Address{{203, 0, 114, 9}});
  tick();
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 2; }));
  tick();
  tick();
  const proto::DeviceAddrs changed = seen_->addresses[0][1];
  EXPECT_EQ(changed.direct.front(),
            fmt::format("203.0.114.9:{}", node_.endpoint.local_addresses().front().port));
  EXPECT_EQ(seen_->addresses[0], (std::vector<proto::DeviceAddrs>{first, changed}));
  // The very first connection is no reconnection.
  EXPECT_FALSE(logged_line("reconnected"));

  // The control plane goes away: the link says so, pauses at most a quarter second and
  // connects again; the new watch gets the same addresses at once.
  seen_->connections.back().close(0, "restarting");
  ASSERT_TRUE(until([this] {
    return logged_line("WARN quorveld::control: lost the control plane");
  })) << logged();
  EXPECT_TRUE(logged_line("; keeping the last access list")) << logged();
  clock_.advance(1s);
  ASSERT_TRUE(until([this] { return watches() == 2 && sent_in_last_watch() == 1; }));
  EXPECT_EQ(seen_->addresses[1][0], changed);
  EXPECT_TRUE(logged_line(reconnected_after("1.0"))) << logged();
}

class QuietControlLinkWatch : public ControlLinkWatch {
protected:
  QuietControlLinkWatch() : ControlLinkWatch(3s) {}
};

// Nothing changes for several idle timeouts of real time, and for a minute of the link's own
// timers: the watch stays on its first connection, and the link loses nothing.
TEST_F(QuietControlLinkWatch, AnIdleWatchStaysOnItsFirstConnection) {
  start_link();
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 1; }));
  for (int step = 0; step < 12; ++step) {
    clock_.advance(WATCH_TICK);
    io_.restart();
    io_.run_for(1s);
  }
  EXPECT_EQ(seen_->connections.size(), 1u);
  const std::optional<transport::CloseReason> closed = seen_->connections.front().close_reason();
  EXPECT_FALSE(closed) << closed->to_string();
  EXPECT_FALSE(logged_line("lost the control plane")) << logged();
  EXPECT_EQ(watches(), 1u);
}

TEST_F(ControlLinkWatch, AComputerThatSleptConnectsAgainAtOnceAndSaysSo) {
  start_link();
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 1; }));
  // Within the margin a late tick is no sleep.
  clock_.sleep(SLEEP_MARGIN);
  tick();
  EXPECT_EQ(watches(), 1u);
  EXPECT_FALSE(logged_line("asleep"));

  clock_.sleep(1h);
  tick();
  // No pause on the link's clock: it connects again while the clock stands still.
  ASSERT_TRUE(until([this] { return watches() == 2 && sent_in_last_watch() == 1; }));
  EXPECT_TRUE(logged_line(
      "INFO quorveld::control: the computer was asleep; connecting to the control plane again"))
      << logged();
  EXPECT_FALSE(logged_line("lost the control plane")) << logged();
  EXPECT_TRUE(logged_line(reconnected_after("0.0"))) << logged();
}

TEST_F(ControlLinkWatch, AStopWhileItWaitsToConnectAgainEndsTheLinkWithTheStop) {
  start_link();
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 1; }));
  seen_->connections.back().close(0, "restarting");
  ASSERT_TRUE(until([this] { return logged_line("lost the control plane"); })) << logged();

  stop_link_expecting_the_stop();
  // Stopped, it connects no more.
  clock_.advance(1h);
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(watches(), 1u);
}

TEST_F(ControlLinkWatch, AStopDuringAWatchEndsTheLinkWithTheStopAndNoWarning) {
  start_link();
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 1; }));

  stop_link_expecting_the_stop();
  EXPECT_FALSE(logged_line("lost the control plane")) << logged();
}

TEST_F(ControlLinkWatch, AStopWhileAnEventIsAppliedEndsTheLinkWithTheStopOnceItIsApplied) {
  start_link();
  ASSERT_TRUE(until([this] { return sent_in_last_watch() == 1; }));
  // The link's blocking work waits behind this until the stop has come.
  std::promise<void> release;
  asio::post(pool_, [held = release.get_future()] { held.wait(); });
  bool sent = false;
  transport::testing::spawn(io_.get_executor(), send_fleet(seen_->events.back(), sent));
  ASSERT_TRUE(until([&sent] { return sent; }));
  io_.restart();
  io_.run_for(200ms);

  stop_.emit(asio::cancellation_type::terminal);
  io_.restart();
  io_.run_for(50ms);
  EXPECT_TRUE(running_) << "the link ended before its event was applied";
  release.set_value();
  expect_the_stop_ends_it();
  EXPECT_FALSE(logged_line("lost the control plane")) << logged();
  // It ended its watch as a link does, telling the control plane that it is done.
  transport::Connection& link = seen_->connections.back();
  ASSERT_TRUE(until([&link] { return link.close_reason().has_value(); }));
  const transport::CloseReason closed = *link.close_reason();
  EXPECT_EQ(closed.kind, transport::CloseReason::Kind::ByPeer) << closed.to_string();
  EXPECT_EQ(closed.reason, proto::CLOSE_DONE.reason) << closed.to_string();
}

} // namespace
} // namespace quorvel::agent
