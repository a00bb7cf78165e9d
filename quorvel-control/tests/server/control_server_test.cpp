/*
 * Checks two pieces of watch-stream bookkeeping without a server or a store: ReportAsks, which
 * collects the ends to ask about until they are taken, and WatchStreams, which lists the open
 * streams of each device. The io_context is never run; it only lends ReportAsks an executor.
 */
#include "quorvel/control/server/control_server.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::control {
namespace {

proto::MapDeviceKind other_device(std::uint8_t fill) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return {proto::MapDeviceKind::Device{crypto::EndpointId(bytes)}};
}

crypto::EndpointId endpoint(std::uint8_t fill) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return crypto::EndpointId(bytes);
}

using Asked = std::vector<std::optional<proto::MapDeviceKind>>;

TEST(ReportAsks, KeepsEachEndOnceAndOneMarkForMoreThanItHolds) {
  boost::asio::io_context io;
  ReportAsks asks(io.get_executor());
  asks.ask(other_device(1));
  asks.ask(proto::MapDeviceKind{proto::MapDeviceKind::Control{}});
  asks.ask(other_device(1));
  // The repeated end appears once, in the place where it was first asked.
  EXPECT_EQ(asks.take(),
            (Asked{other_device(1), proto::MapDeviceKind{proto::MapDeviceKind::Control{}}}));
  // Taking empties the list.
  EXPECT_EQ(asks.take(), Asked{});

  // The bound is inclusive, so this asks for MAX_REPORT_TARGETS + 1 different ends. The one too
  // many replaces them all by a single empty mark.
  for (std::uint8_t n = 0; n <= MAX_REPORT_TARGETS; ++n) {
    asks.ask(other_device(n));
  }
  EXPECT_EQ(asks.take(), Asked{std::nullopt});
  // Once everything is asked, a single end adds nothing.
  asks.ask(std::nullopt);
  asks.ask(other_device(3));
  EXPECT_EQ(asks.take(), Asked{std::nullopt});
}

TEST(WatchStreams, NumbersStreamsAndForgetsADeviceWithNoneLeft) {
  boost::asio::io_context io;
  WatchStreams streams;
  auto open = [&](const crypto::EndpointId& id) {
    OpenWatchStream stream{std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<ReportAsks>(io.get_executor()), streams.next_number()};
    streams.add(id, stream);
    return stream.number;
  };
  const std::uint64_t first = open(endpoint(1));
  const std::uint64_t second = open(endpoint(1));
  const std::uint64_t other = open(endpoint(2));
  EXPECT_EQ((std::vector<std::uint64_t>{first, second, other}),
            (std::vector<std::uint64_t>{0, 1, 2}));
  // Removal goes by number, so closing one stream leaves the device's other stream listed.
  streams.remove(endpoint(1), first);
  ASSERT_EQ(streams.of(endpoint(1)).size(), 1u);
  EXPECT_EQ(streams.of(endpoint(1)).front().number, second);
  streams.remove(endpoint(1), second);
  EXPECT_TRUE(streams.of(endpoint(1)).empty());
  EXPECT_EQ(streams.of(endpoint(2)).size(), 1u);
}

} // namespace
} // namespace quorvel::control
