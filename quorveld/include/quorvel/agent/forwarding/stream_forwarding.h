#pragma once
// One stream socket of this machine (a TCP connection, or the kernel's end of a lent USB
// device) carried over a peer's mesh stream pair, as forwarded ports, hosts behind the machine
// and lent USB devices use it. Both directions copy at once, each through its
// own 64 KiB buffer, and count what they wrote:
//
//     stream -> socket   to_socket; the stream's end shuts the socket down for sending
//     socket -> stream   to_stream; the socket's end finishes the send stream
//
// The forwarding ends cleanly when both directions came to their end. A failed direction, or
// the connection's close, ends it at once: the send stream is reset and the receive stream
// stopped with FORWARD_BROKEN_CODE, and the socket is closed abortively so that the local
// program sees a reset.

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::agent {

inline constexpr std::size_t FORWARD_BUFFER_BYTES = 64 * 1024;
// The stream code of a stream whose TCP connection could not be made.
inline constexpr std::uint64_t PORT_UNREACHABLE_CODE = 1;
// The stream code of a forwarding that broke (and of a stream refused before it began).
inline constexpr std::uint64_t FORWARD_BROKEN_CODE = 2;

enum class ForwardEnd {
  // Both directions came to their end.
  Clean,
  // A direction failed or the connection closed; the streams and the socket were reset.
  Broken,
};

// Forwards until the end (see above). Switches the Nagle delay off first (on TCP). Cancelling the
// wait stops both directions and closes the socket.
boost::asio::awaitable<ForwardEnd> forward_stream_both_ways(
    boost::asio::generic::stream_protocol::socket socket, transport::SendStream send,
    transport::RecvStream recv, transport::WeakConnection connection,
    std::atomic<std::uint64_t>& to_socket, std::atomic<std::uint64_t>& to_stream);

// The opening byte of a forwarded stream, read exactly so that the bytes behind it stay in the
// stream for the forwarding; none when the stream ends, fails or `wait` passes first.
boost::asio::awaitable<std::optional<std::uint8_t>>
read_opening_byte(transport::RecvStream& recv, base::Clock& clock, base::Clock::duration wait);

// Refuses a stream both ways with `code`: the receiving side stopped, the sending side reset.
void refuse_stream(transport::SendStream& send, transport::RecvStream& recv, std::uint64_t code);

// Closes `socket` so that its peer sees a reset (linger on with a time of 0).
void reset_stream_socket(boost::asio::generic::stream_protocol::socket& socket);

} // namespace quorvel::agent
