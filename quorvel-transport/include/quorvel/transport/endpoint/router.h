#pragma once
// Hands each incoming connection of an endpoint to the handler of its protocol id.
//
// The router takes connections from the endpoint's `accept` and runs one task per
// connection: the handler's `accepting` decides about it (by default: take it), then its
// `accept` serves it. `shutdown` stops taking connections (the endpoint refuses new ones from
// then on), tells every handler, and gives the running tasks a bounded time to end before they
// are abandoned. The endpoint itself stays open for the connections in service and its own
// connects; its owner closes it after the router.

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::transport {

class ProtocolHandler {
public:
  virtual ~ProtocolHandler() = default;

  // Decides about an incoming connection: the connection to serve, or an error to refuse it.
  // A refused connection closes with code 0 unless the handler closed it with a code of its
  // own first. By default every connection is taken.
  virtual boost::asio::awaitable<base::Result<Connection>> accepting(Incoming incoming);
  // Serves a connection that `accepting` took; runs as the connection's task. A failure is
  // logged at debug level.
  virtual boost::asio::awaitable<base::Result<void>> accept(Connection connection) = 0;
  // The router shuts down: stop taking work. The connections' tasks are cancelled after this.
  virtual boost::asio::awaitable<void> shutdown();
};

struct ProtocolRoute {
  std::string protocol;
  std::shared_ptr<ProtocolHandler> handler;
};

namespace detail {
class RouterCore;
}

class Router {
public:
  // Starts taking connections from `endpoint` on `executor`. A protocol id without a route
  // (the endpoint serves more ids than the router knows) is closed with code 0.
  static Router spawn(boost::asio::any_io_executor executor, Endpoint endpoint,
                      std::vector<ProtocolRoute> routes, base::Clock& clock);

  // Stops taking connections, calls every handler's `shutdown`, then cancels the
  // connections' tasks and waits up to `grace` for them. Returns how many were abandoned.
  boost::asio::awaitable<std::size_t> shutdown(std::chrono::milliseconds grace);

  // Connection tasks still running.
  std::size_t live_connections() const;

private:
  explicit Router(std::shared_ptr<detail::RouterCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RouterCore> core_;
};

} // namespace quorvel::transport
