/*
 * Copies bytes between a local socket and a pair of stream halves, one coroutine for each
 * direction, and races both against the closing of the connection. Each copier passes the end of
 * its input on as a half-close, so the opposite direction can still carry data. The copiers hold
 * references to the socket, the halves and the counters, which therefore have to outlive the race.
 * Small helpers read a first byte under a time limit and refuse or reset streams.
 */
#include "quorvel/agent/forwarding/stream_forwarding.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using StreamSocket = asio::generic::stream_protocol::socket;

constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

// How many directions have come to their end. A direction that ends first waits here until
// the other ends too, so that `||` of the two completes only when both are over or one broke.
struct Ends {
  int clean = 0;
};

// The timer is set to the end of time, so in practice only cancellation by the surrounding `||`
// ends this wait.
asio::awaitable<void> wait_for_other_direction() {
  asio::steady_timer parked(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
  (void)co_await parked.async_wait(AS_TUPLE);
}

// False when the direction broke.
asio::awaitable<bool> end_direction(std::shared_ptr<Ends> ends) {
  // The first direction to end makes this 1 and parks; the second makes it 2 and returns at once,
  // which cancels the parked one. The count is a plain int, so both directions must run on an
  // executor that resumes them one at a time.
  if (++ends->clean == 2) {
    co_return true;
  }
  co_await wait_for_other_direction();
  co_return true;
}

asio::awaitable<bool> copy_socket_to_stream(StreamSocket& socket, transport::SendStream& send,
                                            std::atomic<std::uint64_t>& counter,
                                            std::shared_ptr<Ends> ends) {
  // The buffer lives on the heap, which keeps the coroutine frame small.
  auto buffer = std::make_unique<std::array<std::uint8_t, FORWARD_BUFFER_BYTES>>();
  for (;;) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(*buffer), AS_TUPLE);
    if (error == asio::error::eof) {
      // The peer learns of the end before this direction counts as ended; if that fails, the
      // direction broke.
      if (!co_await send.finish()) {
        co_return false;
      }
      co_return co_await end_direction(std::move(ends));
    }
    if (error) {
      co_return false;
    }
    auto [write_error, written] =
        co_await asio::async_write(send, asio::buffer(buffer->data(), read), AS_TUPLE);
    if (write_error) {
      co_return false;
    }
    // Reached only after the whole chunk was written, so a chunk that fails halfway is not counted
    // at all.
    counter += written;
  }
}

asio::awaitable<bool> copy_stream_to_socket(transport::RecvStream& recv, StreamSocket& socket,
                                            std::atomic<std::uint64_t>& counter,
                                            std::shared_ptr<Ends> ends) {
  auto buffer = std::make_unique<std::array<std::uint8_t, FORWARD_BUFFER_BYTES>>();
  for (;;) {
    auto [error, read] = co_await recv.async_read_some(asio::buffer(*buffer), AS_TUPLE);
    if (error == asio::error::eof) {
      boost::system::error_code ignored;
      // Only the sending side closes: the local program sees the end of its input and can still
      // answer through the other direction. An error here is ignored, as the socket may be gone
      // already.
      socket.shutdown(StreamSocket::shutdown_send, ignored);
      co_return co_await end_direction(std::move(ends));
    }
    if (error) {
      co_return false;
    }
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(buffer->data(), read), AS_TUPLE);
    if (write_error) {
      co_return false;
    }
    counter += written;
  }
}

} // namespace

// Gives nothing on a timeout, a read error or an end before the first byte. On success the byte
// has been taken from the stream, so a later reader starts at the second one.
asio::awaitable<std::optional<std::uint8_t>>
read_opening_byte(transport::RecvStream& recv, base::Clock& clock, base::Clock::duration wait) {
  std::array<std::uint8_t, 1> byte{};
  auto reading = asio::async_read(recv, asio::buffer(byte), AS_TUPLE);
  // Index 0 means the read finished before the wait did.
  auto first = co_await (std::move(reading) || clock.wait_for(wait));
  if (first.index() != 0) {
    co_return std::nullopt;
  }
  auto [error, count] = std::get<0>(first);
  if (error || count != 1) {
    co_return std::nullopt;
  }
  co_return byte[0];
}

void refuse_stream(transport::SendStream& send, transport::RecvStream& recv, std::uint64_t code) {
  recv.stop(code);
  send.reset(code);
}

// With a linger time of zero, closing a TCP socket drops unsent data and sends a reset, so the
// local program sees a failure and not an orderly end.
void reset_stream_socket(StreamSocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

asio::awaitable<ForwardEnd> forward_stream_both_ways(StreamSocket socket,
                                                     transport::SendStream send,
                                                     transport::RecvStream recv,
                                                     transport::WeakConnection connection,
                                                     std::atomic<std::uint64_t>& to_socket,
                                                     std::atomic<std::uint64_t>& to_stream) {
  boost::system::error_code ignored;
  // Small writes go out without delay; the error is ignored because the socket need not be TCP.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto ends = std::make_shared<Ends>();
  auto outward = copy_socket_to_stream(socket, send, to_stream, ends);
  auto inward = copy_stream_to_socket(recv, socket, to_socket, ends);
  auto closed = connection.closed();
  auto first = co_await ((std::move(outward) || std::move(inward)) || std::move(closed));
  // The directions' `||` gives the one that ended: false when it broke.
  if (first.index() == 0 && std::get<0>(first)) {
    co_return ForwardEnd::Clean;
  }
  send.reset(FORWARD_BROKEN_CODE);
  recv.stop(FORWARD_BROKEN_CODE);
  reset_stream_socket(socket);
  co_return ForwardEnd::Broken;
}

} // namespace quorvel::agent
