#include "quorvel/mesh/agent_client/forward/port_forward.h"

#include "quorvel/mesh/agent_client/forward/forward_bridge.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/proto/dns_names.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using transport::AS_TUPLE;

namespace {

const tcp::endpoint IPV4_LOOPBACK{asio::ip::address_v4::loopback(), 0};
const tcp::endpoint IPV6_LOOPBACK{asio::ip::address_v6::loopback(), 0};

tcp::endpoint loopback_port(const tcp::endpoint& loopback, std::uint16_t port) {
  return {loopback.address(), port};
}

error_code listen_on(tcp::acceptor& listener, const tcp::endpoint& endpoint) {
  error_code code;
  sys::open_socket(listener, endpoint.protocol(), code);
  if (!code && endpoint.protocol() == tcp::v6()) {
    listener.set_option(asio::ip::v6_only(true), code);
  }
  if (!code) {
    listener.set_option(asio::socket_base::reuse_address(true), code);
  }
  if (!code) {
    listener.bind(endpoint, code);
  }
  if (!code) {
    listener.listen(FORWARD_LISTEN_BACKLOG, code);
  }
  if (code) {
    error_code ignored;
    listener.close(ignored);
  }
  return code;
}

base::Error listen_error(std::uint16_t port, const error_code& code) {
  if (code == boost::system::errc::permission_denied) {
    return base::Error(fmt::format(fmt::runtime(LOCAL_PORT_NOT_ALLOWED_FORMAT), port),
                       base::ErrorKind::PermissionDenied);
  }
  if (code == boost::system::errc::address_in_use) {
    return base::Error(fmt::format(fmt::runtime(LOCAL_PORT_IN_USE_FORMAT), port));
  }
  return base::Error(fmt::format(fmt::runtime(LISTENING_ON_PORT_FORMAT), port, code.message()));
}

asio::awaitable<bool> connects_within(base::Clock* clock, tcp::endpoint endpoint) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code code;
  sys::open_socket(socket, endpoint.protocol(), code);
  if (code) {
    co_return false;
  }
  auto connecting = socket.async_connect(endpoint, AS_TUPLE);
  auto limit = clock->wait_for(PORT_PROBE_LIMIT);
  auto first = co_await (std::move(connecting) || std::move(limit));
  const bool connected = first.index() == 0 && !std::get<0>(std::get<0>(first));
  socket.close(code);
  co_return connected;
}

ForwardStatus failure_status(const ForwardError& error) {
  switch (error.kind) {
  case ForwardError::Kind::Refused:
    return {ForwardStatus::Forbidden{error.text}};
  case ForwardError::Kind::Unreachable:
    return {ForwardStatus::Broken{error.text}};
  }
  return {ForwardStatus::Broken{error.text}};
}

ForwardStatus failure_status(const base::Error& error) {
  if (const ForwardError* forward = error.reason<ForwardError>()) {
    return failure_status(*forward);
  }
  return {ForwardStatus::Broken{error.chain_text()}};
}

asio::awaitable<base::Result<transport::Connection>>
open_through_node(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                  std::optional<std::string> host, std::uint16_t port) {
  return open_forward_connection(std::move(node), std::move(key), machine, std::move(host), port);
}

} // namespace

base::Clock::duration forward_retry_delay(std::uint32_t failures_before) {
  if (failures_before >= 9) {
    return std::chrono::seconds(60);
  }
  return std::chrono::milliseconds(500) * (1U << std::min<std::uint32_t>(failures_before, 4));
}

asio::awaitable<bool> port_in_use_here(base::Clock& clock, std::uint16_t port) {
  // Each probe is named before it is awaited: g++ 12 mishandles what a co_await expression
  // hands a coroutine by value.
  for (const tcp::endpoint& loopback : {IPV4_LOOPBACK, IPV6_LOOPBACK}) {
    auto probe = connects_within(&clock, loopback_port(loopback, port));
    const bool connected = co_await std::move(probe);
    if (connected) {
      co_return true;
    }
  }
  co_return false;
}

// Everything of one forward; touched only on its strand, except the watch and the notices.
struct PortForward::Running {
  enum class Phase { Connecting, Connected, Waiting };

  Running(asio::any_io_executor strand, base::Clock& clock, PortForwardRequest request,
          ForwardConnector connect)
      : strand(strand), clock(clock), request(std::move(request)), connect(std::move(connect)),
        ipv4(strand), ipv6(strand), state(std::make_shared<ForwardStateWatch>(strand)),
        wake(strand), stopping(strand) {}

  void accepted(tcp::socket socket) {
    switch (phase) {
    case Phase::Connecting:
      queue(std::move(socket));
      return;
    case Phase::Connected:
      spawn_forward_bridge(*link, std::move(socket));
      return;
    case Phase::Waiting: {
      const base::Clock::time_point now = clock.now();
      if (failure_refused && (now < failure_time || now - failure_time < REFUSAL_QUIET_TIME)) {
        reset_local_connection(socket);
        return;
      }
      queue(std::move(socket));
      wake.give();
      return;
    }
    }
  }

  void queue(tcp::socket socket) {
    if (queued.size() >= MOST_QUEUED_CONNECTIONS) {
      reset_local_connection(socket);
      return;
    }
    queued.push_back(std::move(socket));
  }

  void reset_queued() {
    for (tcp::socket& socket : queued) {
      reset_local_connection(socket);
    }
    queued.clear();
  }

  void stop() {
    if (stopped) {
      return;
    }
    stopped = true;
    error_code ignored;
    ipv4.close(ignored);
    ipv6.close(ignored);
    for (tcp::socket& socket : queued) {
      socket.close(ignored);
    }
    queued.clear();
    stopping.give();
    state->close();
  }

  const asio::any_io_executor strand;
  base::Clock& clock;
  // The host here is the normalised one.
  const PortForwardRequest request;
  const ForwardConnector connect;
  tcp::acceptor ipv4;
  // Closed when [::1] could not be had.
  tcp::acceptor ipv6;
  tcp::endpoint local;
  const std::shared_ptr<ForwardStateWatch> state;
  // A retry, or a local connection while the forward waits.
  base::Notice wake;
  base::Notice stopping;
  bool stopped = false;

  Phase phase = Phase::Connecting;
  std::deque<tcp::socket> queued;
  // While connected.
  std::optional<BridgeLink> link;
  base::Clock::time_point failure_time{};
  bool failure_refused = false;
};

namespace {

using Running = PortForward::Running;

asio::awaitable<base::Result<void>> accept_connections(std::shared_ptr<Running> running,
                                                       tcp::acceptor& listener) {
  for (;;) {
    auto [code, socket] = co_await sys::accept_socket(listener, running->strand);
    if (running->stopped) {
      co_return base::ok();
    }
    if (code) {
      (void)co_await running->clock.wait_for(ACCEPT_ERROR_PAUSE);
      if (running->stopped) {
        co_return base::ok();
      }
      continue;
    }
    running->accepted(std::move(socket));
  }
}

// Connected until the connection ends or the forward stops; gives the failure that ended it,
// none when the forward stopped.
asio::awaitable<std::optional<ForwardStatus>> stay_connected(std::shared_ptr<Running> running,
                                                             transport::Connection connection) {
  using namespace asio::experimental::awaitable_operators;
  auto permits = std::make_shared<BridgePermits>(BRIDGE_PERMITS);
  running->link = BridgeLink{running->strand, connection, permits, running->state};
  running->phase = Running::Phase::Connected;
  running->state->publish_status({ForwardStatus::Connected{}});
  std::deque<tcp::socket> waiting = std::move(running->queued);
  running->queued.clear();
  for (tcp::socket& socket : waiting) {
    spawn_forward_bridge(*running->link, std::move(socket));
  }
  auto closed = connection.closed();
  auto stopped = running->stopping.wait();
  auto ended = co_await (std::move(closed) || std::move(stopped));
  permits->shut();
  running->link.reset();
  std::optional<transport::CloseReason> reason = connection.close_reason();
  close_connection_done(connection);
  if (running->stopped || ended.index() == 1) {
    co_return std::nullopt;
  }
  if (!reason) {
    reason = transport::CloseReason{};
  }
  co_return failure_status(format_forward_error(running->request.port, *reason));
}

asio::awaitable<base::Result<void>> run_port_forward(std::shared_ptr<Running> running) {
  using namespace asio::experimental::awaitable_operators;
  std::uint32_t failures = 0;
  while (!running->stopped) {
    running->phase = Running::Phase::Connecting;
    running->state->publish_status({ForwardStatus::Connecting{}});
    auto connecting = running->connect(running->request.host, running->request.port);
    auto stopped = running->stopping.wait();
    auto attempt = co_await (std::move(connecting) || std::move(stopped));
    if (attempt.index() == 1 || running->stopped) {
      if (attempt.index() == 0 && std::get<0>(attempt)) {
        close_connection_done(*std::get<0>(attempt));
      }
      break;
    }
    base::Result<transport::Connection>& made = std::get<0>(attempt);
    std::optional<ForwardStatus> failure;
    if (made) {
      failures = 0;
      failure = co_await stay_connected(running, *made);
      if (!failure) {
        break;
      }
    } else {
      running->reset_queued();
      failure = failure_status(made.error());
    }
    running->phase = Running::Phase::Waiting;
    running->failure_time = running->clock.now();
    running->failure_refused = std::holds_alternative<ForwardStatus::Forbidden>(failure->value);
    running->state->publish_status(std::move(*failure));
    const base::Clock::time_point deadline = running->failure_time + forward_retry_delay(failures);
    if (failures < std::numeric_limits<std::uint32_t>::max()) {
      ++failures;
    }
    auto passed = running->clock.wait_until(deadline);
    auto woken = running->wake.wait();
    auto stopped_waiting = running->stopping.wait();
    (void)co_await (std::move(passed) || std::move(woken) || std::move(stopped_waiting));
  }
  running->stop();
  co_return base::ok();
}

} // namespace

PortForward::PortForward(std::shared_ptr<Running> running) : running_(std::move(running)) {}
PortForward::PortForward(PortForward&&) noexcept = default;
PortForward& PortForward::operator=(PortForward&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}
PortForward::~PortForward() {
  stop();
}

void PortForward::stop() {
  if (running_) {
    const asio::any_io_executor strand = running_->strand;
    asio::post(strand, [running = std::move(running_)] { running->stop(); });
  }
}

tcp::endpoint PortForward::local_address() const {
  return running_->local;
}
bool PortForward::listens_on_ipv6() const {
  return running_->ipv6.is_open();
}
ForwardStateWatch& PortForward::state() const {
  return *running_->state;
}
std::shared_ptr<ForwardStateWatch> PortForward::shared_state() const {
  return running_->state;
}
void PortForward::retry() const {
  running_->wake.give();
}

asio::awaitable<base::Result<PortForward>> start_port_forward(asio::any_io_executor executor,
                                                              base::Clock& clock,
                                                              PortForwardRequest request,
                                                              ForwardConnector connect) {
  if (request.host) {
    auto host = proto::parse_host_behind(*request.host);
    if (!host) {
      co_return std::move(host.error());
    }
    request.host = std::move(*host);
  }
  const asio::any_io_executor strand = base::task_executor(executor);
  tcp::acceptor ipv4(strand);
  if (request.local && *request.local != 0) {
    const std::uint16_t wanted = *request.local;
    auto probe = port_in_use_here(clock, wanted);
    const bool taken = co_await std::move(probe);
    if (taken) {
      co_return base::Error(fmt::format(fmt::runtime(LOCAL_PORT_IN_USE_FORMAT), wanted));
    }
    if (error_code code = listen_on(ipv4, loopback_port(IPV4_LOOPBACK, wanted))) {
      co_return listen_error(wanted, code);
    }
  } else {
    bool bound = false;
    if (!request.local) {
      auto probe = port_in_use_here(clock, request.port);
      const bool taken = co_await std::move(probe);
      bound = !taken && !listen_on(ipv4, loopback_port(IPV4_LOOPBACK, request.port));
    }
    if (!bound) {
      if (error_code code = listen_on(ipv4, IPV4_LOOPBACK)) {
        co_return base::error_from_code(code).context("{}", LISTENING_HERE_TEXT);
      }
    }
  }
  error_code code;
  const tcp::endpoint local = ipv4.local_endpoint(code);
  if (code) {
    co_return base::error_from_code(code).context("{}", LISTENING_HERE_TEXT);
  }
  auto running = std::make_shared<Running>(strand, clock, std::move(request), std::move(connect));
  running->ipv4 = std::move(ipv4);
  running->local = local;
  // Without [::1] the forward serves 127.0.0.1 alone.
  (void)listen_on(running->ipv6, loopback_port(IPV6_LOOPBACK, local.port()));

  base::spawn(strand, "accepting forwarded connections on 127.0.0.1",
              accept_connections(running, running->ipv4), [](base::Result<void>) {});
  if (running->ipv6.is_open()) {
    base::spawn(strand, "accepting forwarded connections on [::1]",
                accept_connections(running, running->ipv6), [](base::Result<void>) {});
  }
  base::spawn(strand, "forwarding a port", run_port_forward(running), [](base::Result<void>) {});
  co_return PortForward(std::move(running));
}

asio::awaitable<base::Result<PortForward>> start_port_forward(MeshNode node, DeviceKey key,
                                                              PortForwardRequest request) {
  base::Clock& clock = *node.runtime.clock;
  asio::any_io_executor executor = node.runtime.executor;
  const crypto::EndpointId machine = request.endpoint;
  ForwardConnector connect = [node = std::move(node), key = std::move(key),
                              machine](const std::optional<std::string>& host, std::uint16_t port) {
    return open_through_node(node, key, machine, host, port);
  };
  return start_port_forward(std::move(executor), clock, std::move(request), std::move(connect));
}

} // namespace quorvel::mesh
