// A stop of the control plane with connections of every service in their first waits.

#include "../control_service_fixture.h"

#include "quorvel/transport/testing/captured_log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

struct StopCase {
  const char* name;
  // The store is busy at the stop: connections that came just before wait for it in their
  // admission, and learn of the stop only after it.
  bool store_busy;
};

class ServiceStopsTest : public testing::ControlServiceFixture,
                         public ::testing::WithParamInterface<StopCase> {
protected:
  // A connection of `who` on `protocol` that waits for its first stream, and one whose first
  // stream waits for the rest of its request.
  asio::awaitable<void> wait_on(transport::Endpoint& who, std::string_view protocol) {
    auto quiet = co_await connect(who, protocol);
    CO_ASSERT_TRUE(quiet);
    connections_.push_back(*quiet);
    auto asking = co_await connect(who, protocol);
    CO_ASSERT_TRUE(asking);
    connections_.push_back(*asking);
    auto stream = co_await connections_.back().open_bi();
    CO_ASSERT_TRUE(stream);
    auto halves = std::move(*stream).split();
    // The first byte of a frame's header: the stream reaches the service, the request never.
    const std::array<std::uint8_t, 1> start{0};
    auto [code, written] = co_await halves.first.async_write_some(
        asio::buffer(start), asio::as_tuple(asio::use_awaitable));
    CO_ASSERT_TRUE(!code && written == 1);
    streams_.push_back(std::move(halves));
  }

  std::vector<std::pair<transport::SendStream, transport::RecvStream>> streams_;
};

// Each service is stopped in whatever wait it finds its connections, a device's and a
// stranger's: before their first stream, inside the read of a request and, with the store
// busy, in their admission. They end as stopped, with nothing logged as a failure.
TEST_P(ServiceStopsTest, AStopEndsEveryServicesConnectionsQuietly) {
  transport::testing::CapturedLog log("error");
  const std::string_view protocols[] = {proto::CONTROL_PROTOCOL, proto::TRUST_PROTOCOL,
                                        proto::NETWORK_PROTOCOL, proto::DNS_SETTINGS_PROTOCOL,
                                        proto::SUBNET_PROTOCOL,  proto::UPDATE_PROTOCOL,
                                        proto::HTTPS_PROTOCOL};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  run([&]() -> asio::awaitable<void> {
    std::uint8_t stranger_at = 2;
    std::vector<std::pair<transport::Endpoint, transport::Endpoint>> callers;
    for (std::string_view protocol : protocols) {
      transport::Endpoint device = co_await client();
      enrol(device, "box-" + std::to_string(stranger_at));
      co_await wait_on(device, protocol);
      const base::IpAddress from(base::Ipv4Address{{127, 0, 0, stranger_at++}});
      transport::Endpoint stranger = co_await client(from);
      co_await wait_on(stranger, protocol);
      callers.emplace_back(device, stranger);
    }
    co_await testing::settle();
    if (GetParam().store_busy) {
      asio::post(control_->store().strand, [released] { released.wait(); });
      for (std::size_t i = 0; i < callers.size(); ++i) {
        for (transport::Endpoint* who : {&callers[i].first, &callers[i].second}) {
          auto admitted = co_await connect(*who, protocols[i]);
          CO_ASSERT_TRUE(admitted);
          connections_.push_back(*admitted);
        }
      }
      co_await testing::settle();
    }
    // A task that does not end keeps the stop waiting for the grace on the manual clock.
    std::optional<std::size_t> abandoned;
    auto stopping = [&]() -> asio::awaitable<void> {
      abandoned = co_await router_->shutdown(std::chrono::seconds(1));
    };
    asio::co_spawn(co_await asio::this_coro::executor, stopping(), asio::detached);
    co_await testing::settle();
    if (GetParam().store_busy) {
      release.set_value();
    }
    const bool stopped = co_await testing::eventually([&] { return abandoned.has_value(); });
    EXPECT_TRUE(stopped) << router_->live_connections() << " connections left running";
    if (!stopped) {
      clock_.advance(std::chrono::seconds(1));
      CO_ASSERT_TRUE(co_await testing::eventually([&] { return abandoned.has_value(); }));
    }
    EXPECT_EQ(*abandoned, 0u);
  });
  EXPECT_EQ(log.lines_with("bug:"), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("the program failed"), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("failed"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stops, ServiceStopsTest,
                         ::testing::Values(StopCase{"store_free", false},
                                           StopCase{"store_busy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::control
