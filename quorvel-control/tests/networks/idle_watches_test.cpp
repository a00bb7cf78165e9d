// A machine's four watches, opened as its agent opens them, left without a change for longer
// than a quiet connection stays open and while every timer of the control plane comes due:
// each stays on its first connection, and none ends.

#include "network_services_fixture.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/signed_rules_messages.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::control::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Event = proto::ControlWatchEvent;

// What a watch put out within `wait` of real time, read until it is quiet: the failure that
// ended it, or none.
template <class Next>
asio::awaitable<std::optional<std::string>> failure_within(Next next,
                                                           std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto item_or_quiet = next() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await std::move(item_or_quiet);
    if (raced.index() == 1) {
      co_return std::nullopt;
    }
    auto& item = std::get<0>(raced);
    if (!item) {
      co_return item.error().chain_text();
    }
  }
}

// The next item of `queue`, its end being a failure too.
template <class Item> asio::awaitable<base::Result<Item>> next_of(proto::WatchQueue<Item>& queue) {
  std::optional<base::Result<Item>> item = co_await queue.next();
  if (!item) {
    co_return base::Error("the watch's queue ended");
  }
  co_return std::move(*item);
}

proto::DeviceInfo machine_info() {
  return proto::DeviceInfo{"box", "linux", "x86_64", "1"};
}

class IdleWatchesTest : public NetworkServicesTest {
protected:
  // A quiet connection closes after three seconds, so that the test waits a few of them.
  IdleWatchesTest() { server_idle_timeout_ = 3s; }

  // The machine's node, dialling the control plane at its loopback addresses.
  mesh::MeshNode node_of(transport::Endpoint endpoint) {
    return mesh::MeshNode{
        mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
        {},
        std::move(endpoint),
        std::make_shared<transport::MemoryLookup>()};
  }

  mesh::ControlPlaneAddress control_address() const {
    proto::DeviceAddrs addrs;
    for (const sys::SocketAddress& bound : server_->local_addresses()) {
      addrs.direct.push_back(
          sys::SocketAddress{base::IpAddress::loopback(base::IpFamily::V4), bound.port}
              .to_string());
    }
    return mesh::ControlPlaneAddress{server_id_, std::move(addrs)};
  }
};

TEST_F(IdleWatchesTest, AMachinesWatchesOutliveTheIdleTimeoutAndEveryTimerOfTheControlPlane) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client();
    enrol(box, "box");
    const mesh::MeshNode node = node_of(box);
    const mesh::ControlPlaneAddress control = control_address();

    // The control link's watch, with its send half kept for uploads.
    // Each call is named before its wait: g++ 12 destroys the arguments of a call made inside
    // a co_await twice.
    auto connecting = mesh::connect_control_plane(node, control, 10s);
    auto linked = co_await std::move(connecting);
    CO_ASSERT_OK(linked);
    const proto::DeviceInfo info = machine_info();
    auto opening = proto::open_control_watch(*linked, info);
    auto link = co_await std::move(opening);
    CO_ASSERT_OK(link);
    auto fleet = co_await link->events.next();
    CO_ASSERT_TRUE(fleet && *fleet && std::holds_alternative<Event::Fleet>((**fleet).value));

    // The allowed ports and the map of the network.
    auto watching_ports = mesh::open_port_grants_watch(node, control, 10s);
    auto ports = co_await std::move(watching_ports);
    CO_ASSERT_OK(ports);
    auto grants = co_await ports->next();
    CO_ASSERT_OK(grants);
    auto watching_map = mesh::open_network_stream(node, control, 10s);
    auto map = co_await std::move(watching_map);
    CO_ASSERT_OK(map);
    auto view = co_await map->next();
    CO_ASSERT_OK(view);

    // The signed rules.
    auto asking = mesh::ask_control_plane_about(node, control, proto::TRUST_PROTOCOL,
                                                mesh::SIGNED_RULES_TOPIC, 10s);
    auto trusted = co_await std::move(asking);
    CO_ASSERT_OK(trusted);
    proto::TrustRequest follow{proto::TrustRequest::Watch{std::nullopt}};
    auto watching_rules = proto::open_watch<proto::TrustReply>(*trusted, std::move(follow));
    auto rules = co_await std::move(watching_rules);
    CO_ASSERT_OK(rules);
    auto answer = co_await rules->next();
    CO_ASSERT_TRUE(answer && *answer);

    // Past the ten minutes after which each watch looks at its device again unprompted, on the
    // control plane's clock, while five idle timeouts pass in real time.
    for (int step = 0; step < 42; ++step) {
      clock_.advance(15s);
      co_await settle();
      co_await settle();
    }

    for (const transport::Connection* connection : {&*linked, &*trusted}) {
      const std::optional<transport::CloseReason> closed = connection->close_reason();
      EXPECT_FALSE(closed) << closed->to_string();
    }
    auto control_quiet = failure_within([&] { return next_of(link->events); }, 500ms);
    std::optional<std::string> ended = co_await std::move(control_quiet);
    EXPECT_FALSE(ended) << "the control watch: " << *ended;
    auto ports_quiet = failure_within([&] { return ports->next(); }, 500ms);
    ended = co_await std::move(ports_quiet);
    EXPECT_FALSE(ended) << "the ports watch: " << *ended;
    auto map_quiet = failure_within([&] { return map->next(); }, 500ms);
    ended = co_await std::move(map_quiet);
    EXPECT_FALSE(ended) << "the map watch: " << *ended;
    auto rules_quiet = failure_within([&] { return next_of(*rules); }, 500ms);
    ended = co_await std::move(rules_quiet);
    EXPECT_FALSE(ended) << "the rules watch: " << *ended;
    trusted->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    linked->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  });
}

} // namespace
} // namespace quorvel::control::testing
