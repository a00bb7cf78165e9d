/*
 * Exercises UDP sockets over loopback, with sender and receiver driven from one thread. Datagrams
 * wait in the kernel's receive buffer, so the tests send everything first and read afterwards. A
 * send may take only part of its batch, so senders loop on the returned count; a received entry
 * may hold several datagrams, which are cut apart by its segment size. Sockets bind to port 0,
 * letting the kernel choose, and the chosen port is read back through local_address().
 */
#include "quorvel/sys/udp_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace quorvel::sys {
namespace {
namespace asio = boost::asio;

// Runs `task` on `io` until it ends and gives its value.
template <class T> T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // A run() that ran out of work leaves the context stopped, and the next run() would return at
  // once. Restarting lets a test call this helper more than once on the same context.
  io.restart();
  io.run();
  // run() returns once no work is left, so the future is ready here; get() also rethrows an
  // exception that escaped the task.
  return done.get();
}

// Receives until `want` datagrams arrived, splitting coalesced entries.
asio::awaitable<std::vector<base::Bytes>> receive_datagrams(UdpSocket& socket, std::size_t want,
                                                            SocketAddress* from = nullptr) {
  std::vector<base::Bytes> got;
  ReceiveBatch batch;
  // The count is checked between batches only, so the result can hold more than `want` pieces;
  // callers compare the exact size.
  while (got.size() < want) {
    auto received = socket.receive(batch);
    if (!received) {
      EXPECT_TRUE(received.error().is(base::ErrorKind::WouldBlock))
          << received.error().chain_text();
      // Suspends only after a receive came back without data, so datagrams already queued are read
      // without waiting.
      auto ready = co_await socket.wait_readable();
      if (!ready) {
        ADD_FAILURE() << ready.error().chain_text();
        break;
      }
      continue;
    }
    for (const ReceivedDatagram& entry : batch.datagrams()) {
      if (from != nullptr) {
        *from = entry.from;
      }
      // An entry of 12077 bytes with segments of 1200 gives ten pieces of 1200 and, at offset
      // 12000, one of min(1200, 77) = 77. An entry without data gives no piece and does not count
      // towards `want`.
      for (std::size_t offset = 0; offset < entry.data.size(); offset += entry.segment_size) {
        auto piece =
            entry.data.subspan(offset, std::min(entry.segment_size, entry.data.size() - offset));
        // Copies the bytes out, because the next receive reuses the batch.
        got.emplace_back(piece.begin(), piece.end());
      }
    }
  }
  co_return got;
}

class UdpSocketFamilies : public ::testing::TestWithParam<IpFamily> {
protected:
  // A socket on the loopback address of the family under test, or a skip.
  std::optional<UdpSocket> bind_loopback() {
    auto socket = UdpSocket::bind(io_.get_executor(), {IpAddress::loopback(GetParam()), 0});
    if (!socket) {
      ADD_FAILURE() << socket.error().chain_text();
      return std::nullopt;
    }
    return std::move(*socket);
  }
  // A skip here keeps the test body from running. Only IPv6 may be missing; a failing IPv4 bind
  // goes on to the body, where bind_loopback() records it as a failure.
  void SetUp() override {
    auto probe = UdpSocket::bind(io_.get_executor(), {IpAddress::loopback(GetParam()), 0});
    if (!probe && GetParam() == IpFamily::V6) {
      GTEST_SKIP() << "IPv6 loopback is not available: " << probe.error().chain_text();
    }
  }

  // Belongs to the fixture so that it outlives the sockets, which are locals of the test bodies.
  asio::io_context io_;
};

TEST_P(UdpSocketFamilies, ABatchArrivesWholeAndInOrderWithTheSendersAddress) {
  auto a = bind_loopback();
  auto b = bind_loopback();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->local_address().port, 0);

  std::vector<base::Bytes> payloads;
  for (std::size_t i = 0; i < 40; ++i) {
    // Sizes run from 1 to 1 + 39 * 30 = 1171 bytes, each with its own fill value, so a lost,
    // swapped or merged datagram shows in the comparison. Starting at 1 avoids an empty payload,
    // which receive_datagrams would not count.
    payloads.emplace_back(1 + i * 30, static_cast<std::uint8_t>(i));
  }
  std::vector<OutgoingDatagram> batch;
  for (const auto& payload : payloads) {
    batch.push_back({b->local_address(), payload});
  }
  std::span<const OutgoingDatagram> rest(batch);
  while (!rest.empty()) {
    auto sent = a->send(rest);
    ASSERT_TRUE(sent) << sent.error().chain_text();
    // `*sent` is how many datagrams were taken from the front; the rest go into the next call.
    rest = rest.subspan(*sent);
  }
  SocketAddress from;
  auto got = run(io_, receive_datagrams(*b, payloads.size(), &from));
  EXPECT_EQ(got, payloads);
  EXPECT_EQ(from, a->local_address());
}

TEST_P(UdpSocketFamilies, ASegmentedSendArrivesAsSeparateDatagrams) {
  auto a = bind_loopback();
  auto b = bind_loopback();
  ASSERT_TRUE(a && b);
  if (!a->supports_segmentation()) {
    GTEST_SKIP() << "the kernel has no UDP segmentation offload";
  }
  // Ten segments of 1200 bytes and a short last one, each segment its own byte value.
  base::Bytes data(10 * 1200 + 77);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i / 1200);
  }
  // The third value is the segment size: one send of 12077 bytes has to arrive as 11 datagrams.
  OutgoingDatagram datagram{b->local_address(), data, 1200};
  auto sent = a->send({&datagram, 1});
  ASSERT_TRUE(sent) << sent.error().chain_text();
  auto got = run(io_, receive_datagrams(*b, 11));
  ASSERT_EQ(got.size(), 11u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), i < 10 ? 1200u : 77u);
    // Byte i of the data holds i / 1200, so equal first and last bytes show that the cuts fell on
    // segment boundaries: piece 10 covers bytes 12000 to 12076, all of value 10.
    EXPECT_EQ(got[i].front(), i);
    EXPECT_EQ(got[i].back(), i);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketFamilies, ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return info.param == IpFamily::V4 ? "V4" : "V6"; });

TEST(UdpSocket, BindingATakenPortSaysTheAddressIsInUse) {
  asio::io_context io;
  auto first = UdpSocket::bind(io.get_executor(), {IpAddress::loopback(IpFamily::V4), 0});
  ASSERT_TRUE(first) << first.error().chain_text();
  // `first` is still open and holds the port the kernel chose, so asking for exactly that address
  // has to fail.
  auto second = UdpSocket::bind(io.get_executor(), first->local_address());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(base::ErrorKind::AlreadyExists));
}

// Sends `count` datagrams of `size` bytes from `from` to `to` and gives how many `to` kept,
// read only once all were sent: what its receive buffer held.
std::size_t datagrams_kept(UdpSocket& from, UdpSocket& to, std::size_t count, std::size_t size) {
  const base::Bytes payload(size, 0x5a);
  const std::vector<OutgoingDatagram> batch(count, OutgoingDatagram{to.local_address(), payload});
  std::span<const OutgoingDatagram> rest(batch);
  while (!rest.empty()) {
    auto sent = from.send(rest);
    if (!sent) {
      ADD_FAILURE() << sent.error().chain_text();
      return 0;
    }
    rest = rest.subspan(*sent);
  }
  std::size_t kept = 0;
  ReceiveBatch received;
  // Stops at the first receive that fails, normally because the buffer is empty. Waiting for more
  // would defeat the measurement.
  while (to.receive(received)) {
    for (const ReceivedDatagram& entry : received.datagrams()) {
      // Rounds up so that a short last segment counts: 2500 bytes in segments of 1000 give (2500 +
      // 999) / 1000 = 3.
      kept += (entry.data.size() + entry.segment_size - 1) / entry.segment_size;
    }
  }
  return kept;
}

TEST(UdpSocket, TheReceiveBufferAskedForHoldsWhatArrivesMeanwhile) {
  // 3 000 datagrams of 1 000 bytes take about 6 MiB of the kernel's accounting: more than a
  // buffer of 256 KiB holds, less than one of 8 MiB (or of the system's limit, where the process
  // may not pass it and the limit is 4 MiB, which the kernel doubles).
  constexpr std::size_t COUNT = 3000;
  asio::io_context io;
  const SocketAddress loopback{IpAddress::loopback(IpFamily::V4), 0};
  auto sender = UdpSocket::bind(io.get_executor(), loopback);
  auto small = UdpSocket::bind(io.get_executor(), loopback, {.receive_buffer_bytes = 256 << 10});
  auto large = UdpSocket::bind(io.get_executor(), loopback, {.receive_buffer_bytes = 8 << 20});
  ASSERT_TRUE(sender && small && large);
  // At roughly 2 KiB of accounting each, even a doubled 256 KiB holds only about 250 datagrams, so
  // the bound of 1500 leaves ample room for differences between kernels.
  EXPECT_LT(datagrams_kept(*sender, *small, COUNT, 1000), COUNT / 2);
  EXPECT_EQ(datagrams_kept(*sender, *large, COUNT, 1000), COUNT);
}

TEST(UdpSocket, ReceivingOnAnIdleSocketWouldBlockAndCloseEndsAWait) {
  asio::io_context io;
  auto socket = UdpSocket::bind(io.get_executor(), {IpAddress::loopback(IpFamily::V4), 0});
  ASSERT_TRUE(socket) << socket.error().chain_text();
  ReceiveBatch batch(2, 2048);
  auto received = socket->receive(batch);
  ASSERT_FALSE(received);
  EXPECT_TRUE(received.error().is(base::ErrorKind::WouldBlock));

  // Only queued here: the close runs inside run(), on the same thread as the wait. The wait has to
  // complete, or run() would not return.
  asio::post(io, [&] { socket->close(); });
  auto waited = run(io, socket->wait_readable());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(base::ErrorKind::Cancelled));
  EXPECT_FALSE(socket->send(std::vector<OutgoingDatagram>{{socket->local_address(), {}}}));
}

} // namespace
} // namespace quorvel::sys
