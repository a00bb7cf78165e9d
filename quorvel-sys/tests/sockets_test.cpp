#include "quorvel/sys/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quorvel::sys {
namespace {

// A connected pair of stream sockets, closed with the pair.
struct StreamPair {
  StreamPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer = FileDescriptor(fds[0]);
    reader = FileDescriptor(fds[1]);
  }
  // Everything the reader has now, without waiting.
  base::Bytes drain() const {
    base::Bytes got;
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(reader.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        return got;
      }
      got.insert(got.end(), buffer, buffer + n);
    }
  }
  FileDescriptor writer{-1};
  FileDescriptor reader{-1};
};

// Pieces of sizes 0 to 6 over and over, each filled with its own index, and their bytes back to
// back.
struct Pieces {
  explicit Pieces(std::size_t count) {
    storage.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      storage.emplace_back(i % 7, static_cast<std::uint8_t>(i));
      joined.insert(joined.end(), storage.back().begin(), storage.back().end());
    }
    for (const base::Bytes& piece : storage) {
      views.emplace_back(piece);
    }
  }
  std::vector<base::Bytes> storage;
  std::vector<base::ByteView> views;
  base::Bytes joined;
};

TEST(SendNow, WritesEveryPieceInOrderAcrossItsCallsToTheKernel) {
  // Around the pieces that one system call takes.
  for (std::size_t count : {0, 1, 255, 256, 257, 1000}) {
    SCOPED_TRACE(count);
    StreamPair pair;
    Pieces pieces(count);
    boost::system::error_code error;
    EXPECT_EQ(send_now(pair.writer.get(), pieces.views, error), pieces.joined.size());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(pair.drain(), pieces.joined);
  }
}

TEST(SendNow, AFullSendBufferTakesPartOfAPieceWithoutWaitingOrFailing) {
  StreamPair pair;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  base::Bytes big(1 << 20, 0xab);
  std::vector<base::ByteView> pieces(3, base::ByteView(big));
  boost::system::error_code error;
  const std::size_t written = send_now(pair.writer.get(), pieces, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  // Nothing more fits until the reader reads.
  EXPECT_EQ(send_now(pair.writer.get(), pieces, error), 0u);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(pair.drain().size(), written);
}

TEST(SendNow, APeerThatClosedIsAnErrorAndNoSignal) {
  StreamPair pair;
  pair.reader = FileDescriptor(-1);
  base::Bytes bytes(100, 1);
  std::vector<base::ByteView> pieces{bytes, bytes};
  boost::system::error_code error;
  // Without MSG_NOSIGNAL, SIGPIPE would end the test program here.
  EXPECT_EQ(send_now(pair.writer.get(), pieces, error), 0u);
  EXPECT_EQ(error.value(), EPIPE);
}

} // namespace
} // namespace quorvel::sys
