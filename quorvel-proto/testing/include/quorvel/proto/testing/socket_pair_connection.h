#pragma once
// A stand-in for a transport connection in tests of the exchanges: each stream it opens is a
// Unix socket pair, whose other end goes to the test's serving side.
//
// It has the shape of the transport's connection: `open_bi` gives a stream that splits into
// a send half with an awaitable `finish` (which shuts the socket's sending down) and a
// receive half. It also counts what real connections do not show: the bytes the asking side
// read, and whether every half it opened has been given up.

#include "quorvel/base/error.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel::proto::testing {

using Socket = boost::asio::local::stream_protocol::socket;

class SocketSend {
public:
  using executor_type = Socket::executor_type;

  explicit SocketSend(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_->get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }
  // Shuts the socket's sending down, so the serving side reads the end.
  boost::asio::awaitable<base::Result<void>> finish();

private:
  std::shared_ptr<Socket> socket_;
};

class SocketRecv {
public:
  using executor_type = Socket::executor_type;

  SocketRecv(std::shared_ptr<Socket> socket, std::shared_ptr<std::size_t> received)
      : socket_(std::move(socket)), received_(std::move(received)) {}

  executor_type get_executor() { return socket_->get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<Socket> socket, std::shared_ptr<std::size_t> received,
           const Buffers& buffers) {
          // The caller's executor and cancellation slot stay with the read.
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, socket->get_executor());
          socket->async_read_some(
              buffers,
              asio::bind_cancellation_slot(
                  slot, asio::bind_executor(executor, [handler = std::move(handler),
                                                       received](boost::system::error_code code,
                                                                 std::size_t count) mutable {
                    *received += count;
                    std::move(handler)(code, count);
                  })));
        },
        token, socket_, received_, buffers);
  }

private:
  std::shared_ptr<Socket> socket_;
  // Bytes the asking side has taken from all streams of the connection.
  std::shared_ptr<std::size_t> received_;
};

class SocketBiStream {
public:
  SocketBiStream(SocketSend send, SocketRecv recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  std::pair<SocketSend, SocketRecv> split() && { return {std::move(send_), std::move(recv_)}; }

private:
  SocketSend send_;
  SocketRecv recv_;
};

class SocketPairConnection {
public:
  // Gets the serving side's end of each new stream.
  using Serve = std::function<void(Socket)>;

  SocketPairConnection(boost::asio::io_context& io, Serve serve)
      : io_(io), serve_(std::move(serve)) {}

  // Fails with kind ConnectionReset and CLOSED_TEXT after `close`.
  boost::asio::awaitable<base::Result<SocketBiStream>> open_bi();

  static constexpr std::string_view CLOSED_TEXT = "the connection was closed";
  void close() { closed_ = true; }
  // Every half of every stream opened has been given up by the asking side.
  bool all_released() const;
  std::size_t bytes_received() const { return *received_; }

private:
  boost::asio::io_context& io_;
  Serve serve_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Socket>> opened_;
  std::shared_ptr<std::size_t> received_ = std::make_shared<std::size_t>(0);
};

} // namespace quorvel::proto::testing
