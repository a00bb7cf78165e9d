#pragma once
// The byte stream a relay session runs on: plain TCP or TLS over TCP, chosen at run time,
// behind one Asio stream interface so that Beast's HTTP code and the frame loops are
// written once.

#include "quorvel/transport/relay/relay_frames.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::transport::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

tcp::endpoint to_tcp_endpoint(const base::SocketAddress& address);
base::SocketAddress from_tcp_endpoint(const tcp::endpoint& endpoint);

class RelayStream {
public:
  using executor_type = asio::any_io_executor;

  explicit RelayStream(tcp::socket socket) : stream_(std::move(socket)) {}
  explicit RelayStream(TlsStream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return socket().get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (auto* tls = std::get_if<TlsStream>(&stream_)) {
            tls->async_read_some(b, std::move(handler));
          } else {
            std::get<tcp::socket>(stream_).async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (auto* tls = std::get_if<TlsStream>(&stream_)) {
            tls->async_write_some(b, std::move(handler));
          } else {
            std::get<tcp::socket>(stream_).async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  tcp::socket& socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      return tls->next_layer();
    }
    return std::get<tcp::socket>(stream_);
  }
  // The TLS session, or null on plain TCP.
  TlsStream* tls() { return std::get_if<TlsStream>(&stream_); }

  // Reads what the stream has now (at least a byte) into `reader`, in the room it offers.
  asio::awaitable<boost::system::error_code> read_into(RelayFrameReader& reader);
  // Writes `blocks` (of encoded frames, as a FrameQueue gives them) whole, one after the
  // other. One write at a time: the session's write loop is its only writer.
  asio::awaitable<boost::system::error_code> write_frames(const std::vector<base::Bytes>& blocks);

  // On plain TCP, switches the socket's own writes to never wait, for `write_now`; false on
  // TLS (whose records need the session's one writer) or when the socket refuses.
  bool start_writing_now();
  // Reads what the socket has now into `reader`, in the room it offers, without waiting; gives
  // the bytes read: 0 when it has none or fails (the next `read_into` meets the failure). Only
  // after `start_writing_now`, which makes the socket's own reads not wait either.
  std::size_t read_now(RelayFrameReader& reader);
  // Writes what the socket takes of `pieces` at once and gives the bytes written: 0 when it
  // takes nothing or fails (the write loop's next write meets the failure). Only after
  // `start_writing_now` and while no other write is under way.
  std::size_t write_now(std::span<const base::ByteView> pieces);

  // Ends every pending operation with an error and releases the socket. Idempotent.
  void close() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

private:
  std::variant<tcp::socket, TlsStream> stream_;
  // Reused by `write_frames`, so a busy session allocates nothing per write.
  std::vector<asio::const_buffer> buffers_;
};

// The TLS exporter output that binds a relay proof to its channel; empty on plain TCP.
base::Result<base::Bytes> channel_binding(RelayStream& stream);

// A failed operation of a stream as an error of the matching kind (UnexpectedEof,
// ConnectionRefused, ConnectionReset, TimedOut when the socket was closed under it, else Io),
// with `what` as its context.
base::Error stream_error(std::string_view what, const boost::system::error_code& error);

// Puts a TLS client session of `tls` over `socket` into `stream` and runs the handshake, with
// `host` (a name, or an IP address as text) as what the server's certificate must name; the
// name also goes out as SNI. `stream` holds the session from the start, so that closing it
// ends a handshake that hangs. Fails with kind ConnectionRefused when the certificate does not
// verify or the server refuses TLS, otherwise as `stream_error`.
asio::awaitable<base::Result<void>> start_client_tls(std::optional<RelayStream>& stream,
                                                     tcp::socket socket, const RelayClientTls& tls,
                                                     const std::string& host);

} // namespace quorvel::transport::detail
