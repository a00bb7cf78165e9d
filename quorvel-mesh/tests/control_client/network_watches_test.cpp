// Watches of the control plane's network services on loopback: every message reaches the
// waiting side before the end, a frame over the limit ends the watch without its body, and the
// network watch hears the device's signed rules change from its opening on, losing nothing
// when a wait is stopped. The device's timers run on a manual clock.

#include "quorvel/mesh/control_client/network_watch.h"

#include "control_plane_double.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/peer_map.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Behaviour;
using testing::Reaction;

// This limit is given to the opening of a watch; waiting for the next message takes no limit of
// its own.
constexpr std::chrono::seconds WATCH_LIMIT = 20s;

proto::SubnetReply offers_of(std::uint8_t length) {
  const proto::SubnetOffer offer{
      proto::EndpointId{}, {*base::IpAddress::parse("10.1.0.0"), length}, 1'000, false};
  return proto::SubnetReply{proto::SubnetReply::Offers{{offer}}};
}

base::Bytes encoded(const auto& message) {
  return *proto::encode(message);
}

class NetworkWatchesTest : public testing::ControlPlaneDoubleTest {
protected:
  // Folds the two layers into one Result: a run that did not finish becomes an error, so tests
  // have a single thing to check. The helpers below do the same.
  base::Result<SubnetWatch> open_offers_watch() {
    auto opened = transport::testing::run(
        io_, open_subnet_watch(node_, address_, proto::SubnetRequest{proto::SubnetRequest::Watch{}},
                               WATCH_LIMIT));
    if (!opened) {
      return base::Error("the watch did not open");
    }
    return std::move(*opened);
  }

  base::Result<NetworkRulesWatch> open_rules_watch() {
    auto opened = transport::testing::run(
        io_, open_network_rules_watch(node_, address_, WATCH_LIMIT, keeper_));
    if (!opened) {
      return base::Error("the watch did not open");
    }
    return std::move(*opened);
  }

  template <class T> base::Result<T> next_of(NetworkWatchOf<T>& watch) {
    auto next = transport::testing::run(io_, watch.next());
    if (!next) {
      return base::Error("the wait did not end");
    }
    return std::move(*next);
  }

  // Waits for whichever comes first, a message from the control plane or a change of the signed
  // rules; next_of hears messages only.
  base::Result<NetworkWatchEvent> next_event(NetworkRulesWatch& watch) {
    auto next = transport::testing::run(io_, next_control_watch_event(watch));
    if (!next) {
      return base::Error("the wait did not end");
    }
    return std::move(*next);
  }

  // The next event when one comes within a second on the clock; none when the second passed
  // first, and the wait was stopped.
  std::optional<base::Result<NetworkWatchEvent>> next_event_or_nothing(NetworkRulesWatch& watch) {
    auto waiting = [&]() -> asio::awaitable<base::Result<std::optional<NetworkWatchEvent>>> {
      // The second is counted on the manual clock, so it passes only when let_time_pass below
      // moves it. When it does, the wait is stopped midway, which the watch has to survive without
      // losing an event.
      auto event = co_await proto::within_time_limit(clock_, 1s, next_control_watch_event(watch));
      // An empty event means that the time ran out, while an error inside it means that the watch
      // failed. They are kept apart so that a broken watch is not taken for a quiet one.
      if (!event) {
        co_return std::optional<NetworkWatchEvent>{};
      }
      if (!*event) {
        co_return std::move(event->error());
      }
      co_return std::optional<NetworkWatchEvent>{std::move(**event)};
    };
    auto outcome = transport::testing::run(io_, let_time_pass(waiting(), false, {1s}));
    if (!outcome || !outcome->second) {
      return base::Result<NetworkWatchEvent>(base::Error("the wait did not end"));
    }
    base::Result<std::optional<NetworkWatchEvent>>& result = *outcome->second;
    if (!result) {
      return base::Result<NetworkWatchEvent>(std::move(result.error()));
    }
    // Quiet is the only case that gives nullopt. A wait that hung or a watch that ended gives an
    // engaged optional holding an error, so a test expecting silence fails on those too.
    if (!*result) {
      return std::nullopt;
    }
    return base::Result<NetworkWatchEvent>(std::move(**result));
  }

  // Waits in real time, because loopback traffic needs real time to arrive. The manual clock
  // stands still meanwhile, so no limit of the device comes closer.
  void let_the_network_run(std::chrono::milliseconds span) {
    auto waiting = [span]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, span);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    transport::testing::run(io_, waiting());
  }

  // The rules watch is opened on this keeper and the tests call signal_change on it, so a change
  // can be raised without any message from the control plane.
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), control_key_.id(), pool_);
};

TEST_F(NetworkWatchesTest, EveryMessageBeforeTheEndReachesTheWaitingSide) {
  // Both messages and the end of the stream are sent without waiting for the reader, so the end
  // may already have arrived when the first message is taken. It must not overtake them.
  start_control(
      {std::string(proto::SUBNET_PROTOCOL)},
      Behaviour{Reaction::EndStream, {}, {encoded(offers_of(24)), encoded(offers_of(16))}});
  auto watch = open_offers_watch();
  ASSERT_TRUE(watch) << watch.error().chain_text();
  auto first = next_of(*watch);
  auto second = next_of(*watch);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, offers_of(24));
  EXPECT_EQ(*second, offers_of(16));
  auto ended = next_of(*watch);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the control plane ended the watch");
  EXPECT_GE(ended.error().chain().size(), 2u) << "the end carries its cause";
  // The cause is handed out once, with the first report of the end. Later waits fail at once with
  // the bare text, so a caller that asks again does not hang.
  auto again = next_of(*watch);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "the control plane ended the watch");
  ASSERT_EQ(seen_->bodies.size(), 1u);
  EXPECT_EQ(proto::decode<proto::SubnetRequest>(seen_->bodies[0]).value(),
            proto::SubnetRequest{proto::SubnetRequest::Watch{}});
}

TEST_F(NetworkWatchesTest, AFrameOverTheLimitEndsTheWatchWithoutWaitingForItsBody) {
  // The header of a frame of 16 MiB and one byte; no byte of its body ever comes.
  const std::uint32_t length = proto::MAX_FRAME_LEN + 1;
  // A good frame goes first, which shows that the watch was working before the oversized header
  // came.
  Behaviour announced{Reaction::Silent, {}, {encoded(offers_of(24))}, {}};
  // The length goes out with its highest byte first: 16 MiB and one byte is 0x01000001, sent as 1,
  // 0, 0, 1.
  announced.raw = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  start_control({std::string(proto::SUBNET_PROTOCOL)}, announced);
  auto watch = open_offers_watch();
  ASSERT_TRUE(watch) << watch.error().chain_text();
  auto first = next_of(*watch);
  ASSERT_TRUE(first) << first.error().chain_text();
  // The control plane stays silent and does not end the stream, so only the announced length can
  // end the watch. If the reader waited for the body, next_of would report a wait that did not end
  // and the message below would not match.
  auto ended = next_of(*watch);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the control plane ended the watch");
  EXPECT_GE(ended.error().chain().size(), 2u) << ended.error().chain_text();
}

TEST_F(NetworkWatchesTest, DroppingAWatchClosesItsConnection) {
  start_control({std::string(proto::SUBNET_PROTOCOL)}, Behaviour{Reaction::Silent, {}});
  {
    // The watch is a local of this inner block, so it is destroyed before the close is checked.
    // Nothing here closes the connection explicitly.
    auto watch = open_offers_watch();
    ASSERT_TRUE(watch) << watch.error().chain_text();
  }
  expect_closed_done();
}

TEST_F(NetworkWatchesTest, OnlyChangesOfTheRulesAfterTheOpeningAreEvents) {
  const proto::PeerMapReply map{proto::PeerMapReply::Map{}};
  start_control({std::string(proto::NETWORK_PROTOCOL)},
                Behaviour{Reaction::Silent, {}, {encoded(map)}});
  // Raised before the watch exists. A watch that compared against the keeper's very first state,
  // not its state at the opening, would report this as an event.
  keeper_->signal_change();
  auto watch = open_rules_watch();
  ASSERT_TRUE(watch) << watch.error().chain_text();
  // The map is taken first so that the wait after it can only be answered by a change, which makes
  // the silence there meaningful.
  auto first = next_event(*watch);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(*first, NetworkWatchEvent{map});
  auto nothing = next_event_or_nothing(*watch);
  EXPECT_FALSE(nothing) << "a change before the opening gave an event: "
                        << (*nothing ? std::string("an event") : nothing->error().chain_text());
  ASSERT_EQ(seen_->bodies.size(), 1u);
  EXPECT_EQ(proto::decode<proto::NetworkRequest>(seen_->bodies[0]).value(),
            proto::NetworkRequest{proto::NetworkRequest::WatchMap{false}});
}

TEST_F(NetworkWatchesTest, AChangeOfTheRulesComesAtOnceWhileTheControlPlaneIsQuiet) {
  start_control({std::string(proto::NETWORK_PROTOCOL)}, Behaviour{Reaction::Silent, {}});
  auto watch = open_rules_watch();
  ASSERT_TRUE(watch) << watch.error().chain_text();
  // A wait that is stopped takes nothing with it.
  auto nothing = next_event_or_nothing(*watch);
  EXPECT_FALSE(nothing) << (*nothing ? std::string("an event") : nothing->error().chain_text());
  // Nobody waits between the two signals, so they fall together into one event. The event carries
  // no count or content: it says that the rules changed, not how often.
  keeper_->signal_change();
  keeper_->signal_change();
  auto changed = next_event(*watch);
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(*changed, NetworkWatchEvent{RulesChanged{}});
  // A second event here would mean that each signal was queued for itself.
  EXPECT_FALSE(next_event_or_nothing(*watch)) << "two changes together are one event";
}

TEST_F(NetworkWatchesTest, AMessageAndAChangeThatCameTogetherAreBothHandedOut) {
  const proto::PeerMapReply map{proto::PeerMapReply::Map{}};
  start_control({std::string(proto::NETWORK_PROTOCOL)},
                Behaviour{Reaction::EndStream, {}, {encoded(map)}});
  auto watch = open_rules_watch();
  ASSERT_TRUE(watch) << watch.error().chain_text();
  // The message is in the queue before anybody waits; the change comes too.
  let_the_network_run(300ms);
  keeper_->signal_change();
  std::vector<NetworkWatchEvent> events;
  // Which of the two comes first is left open, so the events are collected and counted by kind.
  // Taking one must not discard the other.
  for (int i = 0; i < 2; ++i) {
    auto event = next_event(*watch);
    ASSERT_TRUE(event) << event.error().chain_text();
    events.push_back(*event);
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), NetworkWatchEvent{map}), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), NetworkWatchEvent{RulesChanged{}}), 1);
  // The end is reported only after both events were handed out, although the stream may have ended
  // before the first wait.
  auto ended = next_event(*watch);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the control plane ended the watch");
  auto again = next_event(*watch);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "the control plane ended the watch");
}

} // namespace
} // namespace quorvel::mesh
