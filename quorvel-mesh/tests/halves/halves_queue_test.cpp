#include "quorvel/mesh/halves/halves_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;
using time_point = PendingHalves::time_point;

const time_point START = time_point(std::chrono::hours(1000));

proto::MapDeviceKind map_device(std::uint8_t tag) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(tag);
  return proto::MapDeviceKind{proto::MapDeviceKind::Device{crypto::EndpointId(bytes)}};
}

proto::Half half(proto::ConnectionId id, proto::MapDeviceKind other = map_device(1),
                 proto::HalfState state = proto::HalfState::Open) {
  proto::Half out;
  out.connection = id;
  out.other = std::move(other);
  out.state = state;
  return out;
}

// Takes everything that may leave at `now`, in order.
std::vector<proto::ConnectionId> take_all(PendingHalves& queue, time_point now) {
  std::vector<proto::ConnectionId> ids;
  while (auto taken = queue.take_next(now)) {
    ids.push_back(taken->connection);
  }
  return ids;
}

std::vector<proto::ConnectionId> pending_ids(const PendingHalves& queue) {
  std::vector<proto::ConnectionId> ids;
  for (const auto& [id, entry] : queue.pending()) {
    ids.push_back(id);
  }
  return ids;
}

TEST(PendingHalves, HandsOutThirtyAMinuteAndTheRestWhenTheOldestHandOutIsAMinuteOld) {
  PendingHalves queue{HalvesSettings{}};
  for (proto::ConnectionId id = 1; id <= 40; ++id) {
    queue.queue(half(id, map_device(static_cast<std::uint8_t>(id))), ReportKind::First, false);
  }
  const std::vector<proto::ConnectionId> first = take_all(queue, START);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.front(), 1u);
  EXPECT_EQ(first.back(), 30u);
  EXPECT_EQ(queue.next_due(START + 1s), START + 60s);
  EXPECT_TRUE(take_all(queue, START + 59s).empty());
  EXPECT_EQ(take_all(queue, START + 60s).size(), 10u);
  EXPECT_EQ(queue.next_due(START + 60s), std::nullopt);
}

TEST(PendingHalves, RoutineChangesOfOneEndWaitTheHoldWhileAskedReportsGoAtOnce) {
  PendingHalves queue{HalvesSettings{}};
  queue.queue(half(1), ReportKind::Routine, false);
  ASSERT_EQ(take_all(queue, START), std::vector<proto::ConnectionId>{1});

  queue.queue(half(2), ReportKind::Routine, false);
  queue.queue(half(3, map_device(2)), ReportKind::Routine, false);
  // Another end is not held.
  EXPECT_EQ(take_all(queue, START + 10s), std::vector<proto::ConnectionId>{3});
  EXPECT_EQ(queue.next_due(START + 10s), START + 60s);

  queue.queue(half(4), ReportKind::Now, false);
  queue.queue(half(5), ReportKind::First, false);
  EXPECT_EQ(take_all(queue, START + 20s), (std::vector<proto::ConnectionId>{4, 5}));
  EXPECT_EQ(take_all(queue, START + 59s), std::vector<proto::ConnectionId>{});
  EXPECT_EQ(take_all(queue, START + 60s), std::vector<proto::ConnectionId>{2});
}

TEST(PendingHalves, AClosingRoutineHalfIsNotHeld) {
  PendingHalves queue{HalvesSettings{}};
  queue.queue(half(1), ReportKind::Routine, false);
  ASSERT_EQ(take_all(queue, START).size(), 1u);
  queue.queue(half(2, map_device(1), proto::HalfState::Closed), ReportKind::Routine, false);
  EXPECT_EQ(take_all(queue, START + 1s), std::vector<proto::ConnectionId>{2});
}

TEST(PendingHalves, ANewerHalfOfAConnectionKeepsItsPlaceAndItsAskedMark) {
  PendingHalves queue{HalvesSettings{}};
  queue.queue(half(1), ReportKind::First, false);
  queue.queue(half(2), ReportKind::Now, false);
  queue.queue(half(3), ReportKind::First, false);
  proto::Half newer = half(2);
  newer.rtt_ms = 12;
  queue.queue(newer, ReportKind::Routine, false);

  const auto& pending = queue.pending();
  EXPECT_TRUE(pending.at(2).now);
  EXPECT_FALSE(pending.at(2).routine);
  EXPECT_EQ(pending.at(2).sequence, 2u);
  auto taken = queue.take_next(START);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, newer);
  EXPECT_EQ(take_all(queue, START), (std::vector<proto::ConnectionId>{1, 3}));
}

TEST(PendingHalves, AShortLivedClosingHalfReplacesTheShortLivedOnesOfItsEnd) {
  PendingHalves queue{HalvesSettings{}};
  queue.queue(half(9, map_device(7)), ReportKind::First, false);
  queue.queue(half(10, map_device(8), proto::HalfState::Closed), ReportKind::First, true);
  for (proto::ConnectionId id = 1; id <= 3; ++id) {
    queue.queue(half(id, map_device(7), proto::HalfState::Closed), ReportKind::First, true);
  }
  // The open connection to that end and the other end's closing half stay.
  EXPECT_EQ(pending_ids(queue), (std::vector<proto::ConnectionId>{3, 9, 10}));
}

TEST(PendingHalves, AFullQueueEvictsRefreshesOfOpenConnectionsFirstAndClosingHalvesLast) {
  PendingHalves queue{HalvesSettings{}};
  // 1..100 closing, 101..200 first reports, 201..256 refreshes.
  for (proto::ConnectionId id = 1; id <= 256; ++id) {
    const bool closing = id <= 100;
    const ReportKind kind = id > 200 ? ReportKind::Refresh : ReportKind::First;
    queue.queue(half(id, map_device(static_cast<std::uint8_t>(id)),
                     closing ? proto::HalfState::Closed : proto::HalfState::Open),
                kind, false);
  }
  queue.queue(half(257, map_device(1)), ReportKind::First, false);
  EXPECT_EQ(queue.pending().size(), 256u);
  EXPECT_FALSE(queue.pending().contains(201));

  // Filling up with open first reports pushes the refreshes out, then the oldest open ones.
  for (proto::ConnectionId id = 258; id <= 400; ++id) {
    queue.queue(half(id, map_device(2)), ReportKind::First, false);
  }
  EXPECT_EQ(queue.pending().size(), 256u);
  for (proto::ConnectionId id = 201; id <= 256; ++id) {
    EXPECT_FALSE(queue.pending().contains(id)) << id;
  }
  EXPECT_FALSE(queue.pending().contains(101));
  for (proto::ConnectionId id = 1; id <= 100; ++id) {
    EXPECT_TRUE(queue.pending().contains(id)) << id;
  }
  EXPECT_TRUE(queue.pending().contains(400));

  // With nothing else left, the oldest closing half goes.
  HalvesSettings tiny;
  tiny.max_pending = 2;
  PendingHalves small{tiny};
  for (proto::ConnectionId id = 1; id <= 3; ++id) {
    small.queue(half(id, map_device(static_cast<std::uint8_t>(id)), proto::HalfState::Closed),
                ReportKind::First, false);
  }
  EXPECT_EQ(pending_ids(small), (std::vector<proto::ConnectionId>{2, 3}));
}

TEST(PendingHalves, AnAskedReportIsEvictedAfterTheOthersOfItsState) {
  HalvesSettings settings;
  settings.max_pending = 2;
  PendingHalves queue{settings};
  queue.queue(half(1), ReportKind::Now, false);
  queue.queue(half(2), ReportKind::First, false);
  queue.queue(half(3), ReportKind::First, false);
  EXPECT_EQ(pending_ids(queue), (std::vector<proto::ConnectionId>{1, 3}));
}

} // namespace
} // namespace quorvel::mesh
