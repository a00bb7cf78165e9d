/*
 * Joins a TCP listener to the session's local channels: bytes read from the client become events,
 * and data commands are written back to it. One task accepts, one writes, and each accepted client
 * gets a reading task; all share one TcpSide. A new client takes the place of the one before. When
 * the session closes the channels, the waiting receive in write_commands fails and calls end,
 * which closes the listener and the client and so wakes the other tasks.
 */
#include "quorvel/mesh/agent_client/serial/local_tcp_side.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

using transport::AS_TUPLE;

// The scope id matters for IPv6 only; an address that is not IPv4 must hold an IPv6 one, as it is
// dereferenced unchecked.
asio::ip::address asio_address(const base::IpAddress& ip, std::uint32_t scope_id) {
  if (const base::Ipv4Address* v4 = ip.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(ip.v6()->octets, scope_id);
}

// What the side's three tasks share; touched only on the listener's strand.
struct TcpSide {
  TcpSide(tcp::acceptor listener, LocalChannels channels)
      : listener(std::move(listener)), channels(std::move(channels)) {}

  // The flag can be set by the other holder of the channels before end has run here, so both are
  // asked.
  bool stopping() const { return ended || channels.stop->load(); }

  // Acts only on the client served now. If B has replaced A, the reader of A still wakes with an
  // error and asks to drop A; the comparison keeps B connected.
  void drop_client(const std::shared_ptr<tcp::socket>& which) {
    if (client && client == which) {
      error_code ignored;
      client->close(ignored);
      client.reset();
    }
  }

  // Several tasks may call this as they wake; only the first call does anything.
  void end() {
    if (ended) {
      return;
    }
    ended = true;
    drop_client(client);
    error_code ignored;
    listener.close(ignored);
    channels.close();
  }

  tcp::acceptor listener;
  LocalChannels channels;
  // The client served now, if any.
  std::shared_ptr<tcp::socket> client;
  bool ended = false;
};

asio::awaitable<base::Result<void>> read_client(std::shared_ptr<TcpSide> side,
                                                std::shared_ptr<tcp::socket> client) {
  base::Bytes buffer(LOCAL_TCP_READ_BYTES);
  for (;;) {
    auto read = co_await client->async_read_some(asio::buffer(buffer), AS_TUPLE);
    auto& code = std::get<0>(read);
    auto& count = std::get<1>(read);
    if (side->stopping()) {
      side->end();
      co_return base::ok();
    }
    // An error or the client's end of stream loses this client only, and the listener goes on
    // accepting.
    if (code || count == 0) {
      side->drop_client(client);
      co_return base::ok();
    }
    // Only the bytes just read are copied: a read of 5 gives an event of 5, whatever the buffer's
    // size.
    LocalEvent event{LocalEvent::Data{base::Bytes(buffer.begin(), buffer.begin() + count)}};
    // A full channel makes this wait, so the client is read no faster than events are taken.
    auto sending =
        co_await side->channels.events->async_send(error_code{}, std::move(event), AS_TUPLE);
    auto& sent = std::get<0>(sending);
    if (sent) {
      side->end();
      co_return base::ok();
    }
  }
}

asio::awaitable<base::Result<void>> accept_clients(std::shared_ptr<TcpSide> side) {
  for (;;) {
    auto accepted = co_await sys::accept_socket(side->listener);
    auto& code = std::get<0>(accepted);
    auto& socket = std::get<1>(accepted);
    // Asked before the error code, since closing the listener also makes the accept fail.
    if (side->stopping()) {
      side->end();
      co_return base::ok();
    }
    if (code) {
      if (!side->listener.is_open()) {
        co_return base::ok();
      }
      // A failed accept (the client went before it was taken, no descriptor free) loses that
      // client only.
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The old reader holds its own pointer, so its socket object outlives this replacement until
    // that task returns.
    side->drop_client(side->client);
    side->client = std::make_shared<tcp::socket>(std::move(socket));
    base::spawn(side->listener.get_executor(), "reading the local TCP client",
                read_client(side, side->client), [](base::Result<void>) {});
  }
}

asio::awaitable<base::Result<void>> write_commands(std::shared_ptr<TcpSide> side) {
  for (;;) {
    auto received = co_await side->channels.commands->async_receive(AS_TUPLE);
    auto& code = std::get<0>(received);
    auto& command = std::get<1>(received);
    if (code || side->stopping()) {
      side->end();
      co_return base::ok();
    }
    auto* data = std::get_if<LocalCommand::Data>(&command.value);
    if (data == nullptr || !side->client) {
      // Line levels mean nothing here, and data for nobody is dropped.
      continue;
    }
    // A copy, because accept_clients may put another client in place during the write; a failure
    // must then drop the one written to.
    const std::shared_ptr<tcp::socket> client = side->client;
    // The next command is received only after this write ends, which keeps the bytes in order.
    auto writing = co_await asio::async_write(*client, asio::buffer(data->bytes), AS_TUPLE);
    auto& written = std::get<0>(writing);
    if (written) {
      side->drop_client(client);
    }
  }
}

} // namespace

// Each step runs only if the one before succeeded, so code keeps the first failure. With port 0
// the system picks a free port, which local_tcp_address then tells.
base::Result<tcp::acceptor> listen_local_tcp(const asio::any_io_executor& executor,
                                             const base::SocketAddress& address) {
  const tcp::endpoint endpoint(asio_address(address.ip, address.scope_id), address.port);
  tcp::acceptor listener(executor);
  error_code code;
  if (sys::open_socket(listener, endpoint.protocol(), code); !code) {
    if (listener.bind(endpoint, code); !code) {
      listener.listen(asio::socket_base::max_listen_connections, code);
    }
  }
  if (code) {
    return base::error_from_code(code);
  }
  return listener;
}

base::SocketAddress local_tcp_address(const tcp::acceptor& listener) {
  error_code code;
  const tcp::endpoint endpoint = listener.local_endpoint(code);
  base::SocketAddress address;
  address.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    address.ip = base::Ipv4Address{endpoint.address().to_v4().to_bytes()};
  } else {
    address.ip = base::Ipv6Address{endpoint.address().to_v6().to_bytes()};
    address.scope_id = endpoint.address().to_v6().scope_id();
  }
  return address;
}

// TcpSide has no lock, so the listener's executor must not run two of these tasks at once.
void run_local_tcp_side(tcp::acceptor listener, LocalChannels channels) {
  // Taken before the listener is moved into the shared state.
  auto executor = listener.get_executor();
  auto side = std::make_shared<TcpSide>(std::move(listener), std::move(channels));
  base::spawn(executor, "accepting local TCP clients", accept_clients(side),
              [](base::Result<void>) {});
  base::spawn(executor, "writing to the local TCP client", write_commands(side),
              [](base::Result<void>) {});
}

} // namespace quorvel::mesh
