#pragma once
// Asio sockets that no child inherits. Asio makes its sockets with socket(2) and accept(2) as
// they are, without SOCK_CLOEXEC, so a command started while one is open would hold the
// connection; the tree opens and accepts its Asio sockets here, close-on-exec from the first
// instant, and hands them to Asio.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <tuple>

namespace quorvel::sys {

// socket(2) of `family`, `type` and `protocol`, close-on-exec; none (-1) with `error` set on a
// failure.
FileDescriptor open_socket_descriptor(int family, int type, int protocol,
                                      boost::system::error_code& error);

// The next connection waiting on `listener`, close-on-exec; none when no connection waits (the
// listener must be non-blocking) or it was aborted before it was taken. A failure sets `error`.
std::optional<FileDescriptor> accept_socket_descriptor(int listener,
                                                       boost::system::error_code& error);

// Writes what the connected stream socket `socket` takes at once of `pieces`, in order, without
// waiting and without SIGPIPE, and gives the bytes written. A full send buffer is not a
// failure (fewer bytes, maybe 0); any other failure sets `error` after the bytes written before
// it. Asio's gather writes stop at 64 pieces, which a head and a body per relayed packet pass
// at 32 packets; this hands the kernel hundreds in one call.
std::size_t send_now(int socket, std::span<const base::ByteView> pieces,
                     boost::system::error_code& error);

// Opens `socket` (an Asio socket or acceptor that is not open) for `protocol`, as its
// `open(protocol, error)` does, but close-on-exec.
template <typename Socket, typename Protocol>
void open_socket(Socket& socket, const Protocol& protocol, boost::system::error_code& error) {
  error.clear();
  FileDescriptor fd =
      open_socket_descriptor(protocol.family(), protocol.type(), protocol.protocol(), error);
  if (!error) {
    socket.assign(protocol, fd.get(), error);
  }
  if (!error) {
    (void)fd.release();
  }
}

// `socket`'s connection as a socket of `executor`, whose loop its waits then complete on;
// `socket` is left closed. Nothing may wait on `socket`. On a failure the connection is
// closed and `error` set.
template <typename Socket, typename Executor>
Socket move_socket_to(Socket& socket, const Executor& executor, boost::system::error_code& error) {
  Socket moved(executor);
  const auto protocol = socket.local_endpoint(error).protocol();
  if (error) {
    return moved;
  }
  FileDescriptor fd(socket.release(error));
  if (!error) {
    moved.assign(protocol, fd.get(), error);
  }
  if (!error) {
    (void)fd.release();
  }
  return moved;
}

// The next connection on `acceptor`, as `acceptor.async_accept(executor)` gives it (the error
// first), but close-on-exec. Cancelled like any wait of the coroutine.
template <typename Acceptor, typename Executor>
boost::asio::awaitable<
    std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
accept_socket(Acceptor& acceptor, const Executor& executor) {
  typename Acceptor::protocol_type::socket socket(executor);
  boost::system::error_code error;
  acceptor.non_blocking(true, error);
  while (!error) {
    std::optional<FileDescriptor> accepted =
        accept_socket_descriptor(acceptor.native_handle(), error);
    if (accepted) {
      const auto protocol = acceptor.local_endpoint(error).protocol();
      if (!error) {
        socket.assign(protocol, accepted->get(), error);
      }
      if (!error) {
        (void)accepted->release();
      }
      break;
    }
    if (error) {
      break;
    }
    std::tie(error) = co_await acceptor.async_wait(
        Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return std::tuple{error, std::move(socket)};
}

// The same on the acceptor's executor.
template <typename Acceptor>
boost::asio::awaitable<
    std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
accept_socket(Acceptor& acceptor) {
  return accept_socket(acceptor, acceptor.get_executor());
}

} // namespace quorvel::sys
