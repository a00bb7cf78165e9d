#include "quorvel/transport/endpoint/router.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_tasks.h"

#include <algorithm>

namespace quorvel::transport {
namespace asio = boost::asio;

asio::awaitable<base::Result<Connection>> ProtocolHandler::accepting(Incoming incoming) {
  co_return co_await incoming.established();
}

asio::awaitable<void> ProtocolHandler::shutdown() {
  co_return;
}

namespace detail {

class RouterCore : public std::enable_shared_from_this<RouterCore> {
public:
  RouterCore(asio::any_io_executor executor, Endpoint endpoint, std::vector<ProtocolRoute> routes,
             base::Clock& clock)
      : endpoint_(std::move(endpoint)), routes_(std::move(routes)), clock_(clock),
        accept_loop_(std::make_shared<base::StopSource>(executor)),
        connections_(std::make_shared<base::StopSource>(executor)),
        log_(base::log::Logger("quorvel::transport::router")
                 .with("endpoint", endpoint_.id().short_id())) {}

  void start() { accept_loop_->spawn("router accept loop", accept_loop(shared_from_this())); }

  asio::awaitable<std::size_t> shutdown(std::chrono::milliseconds grace) {
    auto self = shared_from_this();
    // No new connections first, so the handlers see no work arrive after their shutdown; the
    // endpoint refuses those that come meanwhile, so that their clients go elsewhere at once
    // rather than wait on a connection nobody serves.
    (void)co_await base::stop_tasks(accept_loop_, clock_, grace);
    co_await endpoint_.stop_taking_connections();
    for (const ProtocolRoute& route : routes_) {
      co_await route.handler->shutdown();
    }
    co_return co_await base::stop_tasks(connections_, clock_, grace);
  }

  std::size_t live_connections() const { return connections_->live_tasks(); }

private:
  // Coroutines take `self` as a parameter: g++ 12 can destroy a coroutine lambda's captures
  // twice.
  static asio::awaitable<base::Result<void>> accept_loop(std::shared_ptr<RouterCore> self) {
    for (;;) {
      auto incoming = co_await self->endpoint_.accept();
      if (!incoming) {
        co_return incoming.error();
      }
      std::string protocol = incoming->protocol();
      auto route = std::find_if(self->routes_.begin(), self->routes_.end(),
                                [&](const ProtocolRoute& r) { return r.protocol == protocol; });
      if (route == self->routes_.end()) {
        self->log_.debug("no handler for protocol {}", protocol);
        continue; // the dropped Incoming closes the connection
      }
      std::string name = fmt::format("{} connection", protocol);
      self->connections_->spawn(std::move(name),
                                serve(self->log_, route->handler, std::move(*incoming)),
                                [log = self->log_, protocol](base::Result<void> done) {
                                  if (!done && !done.error().is(base::ErrorKind::Cancelled)) {
                                    log.debug("serving {}: {}", protocol, done.error());
                                  }
                                });
    }
  }

  static asio::awaitable<base::Result<void>>
  serve(base::log::Logger log, std::shared_ptr<ProtocolHandler> handler, Incoming incoming) {
    auto connection = co_await handler->accepting(std::move(incoming));
    if (!connection) {
      log.debug("refused a connection: {}", connection.error());
      co_return base::ok();
    }
    co_return co_await handler->accept(std::move(*connection));
  }

  Endpoint endpoint_;
  std::vector<ProtocolRoute> routes_;
  base::Clock& clock_;
  // Shared: a connection that does not stop within the grace still reports its end to them,
  // after the router may be gone.
  std::shared_ptr<base::StopSource> accept_loop_;
  std::shared_ptr<base::StopSource> connections_;
  base::log::Logger log_;
};

} // namespace detail

Router Router::spawn(asio::any_io_executor executor, Endpoint endpoint,
                     std::vector<ProtocolRoute> routes, base::Clock& clock) {
  auto core = std::make_shared<detail::RouterCore>(std::move(executor), std::move(endpoint),
                                                   std::move(routes), clock);
  core->start();
  return Router(std::move(core));
}

asio::awaitable<std::size_t> Router::shutdown(std::chrono::milliseconds grace) {
  auto core = core_;
  co_return co_await core->shutdown(grace);
}

std::size_t Router::live_connections() const {
  return core_->live_connections();
}

} // namespace quorvel::transport
