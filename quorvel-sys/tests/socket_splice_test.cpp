/*
 * Moves bytes from one loopback TCP connection through a SocketSplice into another, then checks
 * what arrives, how the end of the stream is told and how a dead peer is reported. The tests write
 * to `in.sender`, call fill_from on `in.receiver` and then drain_to on `out.sender`; the bytes
 * come out at `out.receiver`. It all runs on one thread over non-blocking sockets, so the loops
 * take turns between the ends and must not wait for something that only a later step of their own
 * can bring about.
 */
#include "quorvel/sys/socket_splice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quorvel::sys {
namespace {

// A TCP connection over loopback: what `sender` writes, `receiver` reads; both non-blocking.
struct TcpPair {
  // The port is left at zero, so bind picks a free one and getsockname reads it back into
  // `address` for connect. Connecting before accepting works on one thread because the kernel
  // completes the handshake from the listener's backlog. The sockets turn non-blocking only
  // afterwards, as a non-blocking connect may return before it is done.
  TcpPair() {
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    sender = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    receiver = FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (int fd : {sender.get(), receiver.get()}) {
      EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }
  }
  FileDescriptor sender{-1};
  FileDescriptor receiver{-1};
};

// Waits up to five seconds; a timeout (0) and a failed poll (-1) both give false.
bool wait_for(int fd, short events) {
  pollfd wanted{fd, events, 0};
  return ::poll(&wanted, 1, 5000) == 1;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
// is 1792 + 1, which the cast makes 1. A block moved by 256 bytes therefore shows up in the
// comparison.
std::vector<std::uint8_t> counting_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return bytes;
}

bool pipe_signal_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(SocketSplice, CarriesEveryByteInOrderThroughAPipeSmallerThanTheStreamThenItsEnd) {
  TcpPair in;
  TcpPair out;
  boost::system::error_code error;
  // The smallest pipe the kernel makes, one page: the stream passes it many times over.
  std::optional<SocketSplice> pipe = SocketSplice::open(1, error);
  ASSERT_TRUE(pipe) << error.message();
  const std::vector<std::uint8_t> sent = counting_bytes(3 * 1024 * 1024 + 17);
  std::vector<std::uint8_t> got;
  std::size_t written = 0;
  bool ended = false;
  std::uint8_t buffer[65536];
  while (!ended || pipe->held() > 0 || got.size() < sent.size()) {
    if (written < sent.size()) {
      const ssize_t n =
          ::send(in.sender.get(), sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      // Reached once, since the outer test is false from the next turn on. Shutting the writing
      // side is what lets fill_from see the end.
      if (written == sent.size()) {
        ASSERT_EQ(::shutdown(in.sender.get(), SHUT_WR), 0);
      }
    }
    const bool ended_before = ended;
    const std::size_t filled = pipe->fill_from(in.receiver.get(), ended, error);
    ASSERT_FALSE(error) << error.message();
    // The end comes only after every byte before it.
    if (ended && !ended_before) {
      EXPECT_EQ(filled, 0u);
      EXPECT_EQ(written, sent.size());
    }
    (void)pipe->drain_to(out.sender.get(), error);
    ASSERT_FALSE(error) << error.message();
    for (ssize_t n = 0; (n = ::recv(out.receiver.get(), buffer, sizeof buffer, 0)) > 0;) {
      got.insert(got.end(), buffer, buffer + n);
    }
    if (got.size() > sent.size()) {
      break;
    }
    // Wait only when the rest of the loop has nothing to do: all is written, the pipe is empty and
    // the end is still to come. POLLIN also fires for the end of the stream.
    if (!ended && written == sent.size() && pipe->held() == 0) {
      ASSERT_TRUE(wait_for(in.receiver.get(), POLLIN));
    }
  }
  // Compared as a bool so that a failure prints two sizes and not three megabytes.
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

TEST(SocketSplice, AFullSendBufferKeepsTheBytesAndAClosedPeerIsAnErrorNotASignal) {
  TcpPair in;
  TcpPair out;
  boost::system::error_code error;
  std::optional<SocketSplice> pipe = SocketSplice::open(256 * 1024, error);
  ASSERT_TRUE(pipe) << error.message();
  // Nobody reads `out`: its buffers fill, and what the pipe still holds stays there.
  const std::vector<std::uint8_t> chunk = counting_bytes(64 * 1024);
  bool ended = false;
  std::size_t moved_out = 0;
  for (int round = 0; round < 10'000; ++round) {
    (void)::send(in.sender.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    (void)pipe->fill_from(in.receiver.get(), ended, error);
    ASSERT_FALSE(error) << error.message();
    const std::size_t moved = pipe->drain_to(out.sender.get(), error);
    ASSERT_FALSE(error) << error.message();
    moved_out += moved;
    // A move of zero alone does not prove a full send buffer, because the pipe may simply be
    // empty; bytes must also be held back.
    if (moved == 0 && pipe->held() > 0) {
      break;
    }
  }
  ASSERT_GT(pipe->held(), 0u) << "the send buffer never filled";
  EXPECT_GT(moved_out, 0u);
  EXPECT_FALSE(ended);

  // The receiving end goes away with bytes unread. The first move after its reset may report
  // the reset; the next finds the connection shut, EPIPE, where the kernel also raises the signal
  // that would end the process: none is left on the thread.
  out.receiver = FileDescriptor(-1);
  ASSERT_TRUE(wait_for(out.sender.get(), POLLERR | POLLHUP));
  // Taken before the failing moves, to show below that they drop nothing from the pipe.
  const std::size_t held = pipe->held();
  EXPECT_EQ(pipe->drain_to(out.sender.get(), error), 0u);
  EXPECT_TRUE(error == boost::system::errc::broken_pipe ||
              error == boost::system::errc::connection_reset)
      << error.message();
  EXPECT_EQ(pipe->drain_to(out.sender.get(), error), 0u);
  EXPECT_EQ(error, boost::system::errc::broken_pipe) << error.message();
  EXPECT_EQ(pipe->held(), held);
  EXPECT_FALSE(pipe_signal_pending());
}

} // namespace
} // namespace quorvel::sys
