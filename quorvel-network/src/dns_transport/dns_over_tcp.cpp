#include "quorvel/network/dns_transport/dns_over_tcp.h"

#include "quorvel/network/resolver/answering.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/sys/dns_listeners.h"
#include "quorvel/sys/sockets.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

const base::log::Logger& tcp_log() {
  static const base::log::Logger logger{std::string(TCP_LOG_TARGET)};
  return logger;
}

constexpr std::size_t MAX_FRAMED_ANSWER = 65535;
// Questions read from one UDP socket in a turn, before the thread's other work is served.
constexpr std::size_t UDP_QUESTIONS_A_TURN = 32;

// `answer` cut to what may go back over UDP to the asker of `query`. Every limit is at least
// the plain one, so a smaller answer goes as it is without reading the question again.
base::Bytes fit_for_udp(base::ByteView query, base::Bytes answer) {
  if (answer.size() <= ip::DNS_PLAIN_UDP_SIZE) {
    return answer;
  }
  ip::DnsQuestionRead read = ip::read_dns_question(query);
  if (const auto* question = std::get_if<ip::DnsQuestion>(&read)) {
    return ip::fit_answer(*question, std::move(answer));
  }
  return answer;
}

// Every socket of one run, so that the run's end closes them all and their waits end with it.
struct DnsSockets {
  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  std::vector<std::weak_ptr<tcp::socket>> connections;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<udp::socket>> udp_sockets;
  std::size_t open_connections = 0;

  // Takes the connection when there is room for it.
  bool admit(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mu);
    if (closed || open_connections >= MAX_DNS_CONNECTIONS) {
      return false;
    }
    ++open_connections;
    std::erase_if(connections, [](const auto& held) { return held.expired(); });
    connections.push_back(socket);
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    --open_connections;
  }
  void close_all() {
    std::lock_guard lock(mu);
    closed = true;
    boost::system::error_code ignored;
    for (const auto& held : connections) {
      if (std::shared_ptr<tcp::socket> socket = held.lock()) {
        socket->close(ignored);
      }
    }
    for (const auto& acceptor : acceptors) {
      acceptor->close(ignored);
    }
    for (const auto& socket : udp_sockets) {
      socket->close(ignored);
    }
  }
};

enum class ReadEnd { Done, Closed, Idle };

// Reads exactly `buffer.size()` bytes before `deadline`.
asio::awaitable<ReadEnd> read_before(tcp::socket& socket, std::span<std::uint8_t> buffer,
                                     base::Clock& clock, base::Clock::time_point deadline) {
  auto raced = co_await (asio::async_read(socket, asio::buffer(buffer.data(), buffer.size()),
                                          asio::as_tuple(asio::use_awaitable)) ||
                         clock.wait_until(deadline));
  if (raced.index() == 1) {
    co_return ReadEnd::Idle;
  }
  auto [error, read] = std::get<0>(raced);
  (void)read;
  co_return error ? ReadEnd::Closed : ReadEnd::Done;
}

asio::awaitable<base::Result<void>> serve_connection(std::shared_ptr<tcp::socket> held,
                                                     std::shared_ptr<ResolverShared> resolver,
                                                     base::Clock& clock,
                                                     std::shared_ptr<DnsSockets> sockets) {
  struct Release {
    std::shared_ptr<DnsSockets> sockets;
    ~Release() { sockets->leave(); }
  } release{sockets};
  tcp::socket& socket = *held;
  (void)sys::set_connection_limits(
      socket, DNS_TCP_SEND_BUFFER,
      std::chrono::duration_cast<std::chrono::milliseconds>(DNS_TCP_IDLE));
  base::Clock::time_point last_activity = clock.now();
  for (;;) {
    std::array<std::uint8_t, 2> length_bytes{};
    const ReadEnd length_read =
        co_await read_before(socket, length_bytes, clock, last_activity + DNS_TCP_IDLE);
    if (length_read == ReadEnd::Closed) {
      // The client finished sending: ours follows what was answered.
      boost::system::error_code error;
      socket.shutdown(tcp::socket::shutdown_send, error);
      co_return base::Result<void>();
    }
    if (length_read == ReadEnd::Idle) {
      sys::reset_connection(socket);
      co_return base::Result<void>();
    }
    const std::size_t length = std::size_t{length_bytes[0]} << 8 | length_bytes[1];
    if (length == 0 || length > MAX_DNS_TCP_QUERY) {
      sys::reset_connection(socket);
      co_return base::Result<void>();
    }
    base::Bytes query(length);
    const ReadEnd body = co_await read_before(socket, query, clock, last_activity + DNS_TCP_IDLE);
    if (body != ReadEnd::Done) {
      sys::reset_connection(socket);
      co_return base::Result<void>();
    }
    std::optional<base::Bytes> answer = co_await answer_dns_question(resolver, std::move(query));
    last_activity = clock.now();
    if (!answer || answer->size() > MAX_FRAMED_ANSWER) {
      continue;
    }
    // The length and the answer go out as two buffers of one write: no copy.
    const std::array<std::uint8_t, 2> answer_length{static_cast<std::uint8_t>(answer->size() >> 8),
                                                    static_cast<std::uint8_t>(answer->size())};
    const std::array<asio::const_buffer, 2> framed{asio::buffer(answer_length),
                                                   asio::buffer(*answer)};
    auto [error, written] =
        co_await asio::async_write(socket, framed, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (error) {
      co_return base::Result<void>();
    }
    last_activity = clock.now();
  }
}

asio::awaitable<base::Result<void>> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                                       std::shared_ptr<ResolverShared> resolver,
                                                       base::Clock& clock,
                                                       std::shared_ptr<DnsSockets> sockets) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, accepted] = co_await sys::accept_socket(*acceptor, executor);
    if (error) {
      if (!acceptor->is_open()) {
        co_return base::Result<void>();
      }
      continue;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    if (!sockets->admit(socket)) {
      sys::reset_connection(*socket);
      continue;
    }
    base::spawn(executor, "DNS over TCP connection",
                serve_connection(socket, resolver, clock, sockets), [](base::Result<void>) {});
  }
}

asio::awaitable<base::Result<void>> answer_udp(std::shared_ptr<udp::socket> socket,
                                               std::shared_ptr<ResolverShared> resolver,
                                               base::Bytes query, udp::endpoint asker,
                                               std::shared_ptr<std::atomic<std::size_t>> running) {
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> running;
    ~Release() { --*running; }
  } release{running};
  std::optional<base::Bytes> answer = co_await answer_dns_question(resolver, query);
  if (!answer) {
    co_return base::Result<void>();
  }
  const base::Bytes fitted = fit_for_udp(query, std::move(*answer));
  (void)co_await socket->async_send_to(asio::buffer(fitted), asker,
                                       asio::as_tuple(asio::use_awaitable));
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> serve_udp(std::shared_ptr<udp::socket> socket,
                                              std::shared_ptr<ResolverShared> resolver) {
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  const auto executor = co_await asio::this_coro::executor;
  auto storage = std::make_unique<std::array<std::uint8_t, 65536>>();
  std::array<std::uint8_t, 65536>& buffer = *storage;
  // The reads after the first of a turn take only what is queued; the waits stay asio's. A
  // local answer that finds the send buffer full is dropped, as a lost datagram would be.
  boost::system::error_code ignored;
  socket->non_blocking(true, ignored);
  auto take = [&](std::size_t size, const udp::endpoint& asker) {
    const base::ByteView query(buffer.data(), size);
    LocalAnswerStep step = lookup_answer_cache(*resolver, query);
    std::visit(base::Overloaded{
                   [&](LocalAnswer& local) {
                     const base::Bytes answer = fit_for_udp(query, std::move(local.answer));
                     socket->send_to(asio::buffer(answer), asker, 0, ignored);
                   },
                   [&](const NeedsServers&) {
                     if (running->load() >= MAX_UDP_QUESTIONS) {
                       return;
                     }
                     ++*running;
                     base::spawn(executor, "DNS over UDP question",
                                 answer_udp(socket, resolver,
                                            base::Bytes(query.begin(), query.end()), asker,
                                            running),
                                 [](base::Result<void>) {});
                   },
                   [](const NotAQuestion&) {},
               },
               step);
  };
  for (;;) {
    udp::endpoint asker;
    auto [error, size] = co_await socket->async_receive_from(asio::buffer(buffer), asker,
                                                             asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (!socket->is_open()) {
        co_return base::Result<void>();
      }
      continue;
    }
    take(size, asker);
    for (std::size_t taken = 1; taken < UDP_QUESTIONS_A_TURN; ++taken) {
      boost::system::error_code none_left;
      const std::size_t more = socket->receive_from(asio::buffer(buffer), asker, 0, none_left);
      if (none_left) {
        break;
      }
      take(more, asker);
    }
  }
}

} // namespace

asio::awaitable<base::Result<void>> run_dns_over_tcp(std::shared_ptr<ResolverShared> resolver,
                                                     std::vector<base::IpAddress> addresses,
                                                     base::Clock& clock, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  auto sockets = std::make_shared<DnsSockets>();
  for (const base::IpAddress& address : addresses) {
    const base::SocketAddress at{address, port};
    base::Result<tcp::acceptor> listener = sys::open_free_tcp_listener(
        executor, at, sys::TcpListenerSettings{DNS_TCP_RECEIVE_BUFFER, 64});
    if (!listener) {
      tcp_log().warn(NOT_ANSWERED_OVER_TCP, listener.error().chain_text());
    } else {
      auto acceptor = std::make_shared<tcp::acceptor>(std::move(*listener));
      {
        std::lock_guard lock(sockets->mu);
        sockets->acceptors.push_back(acceptor);
      }
      base::spawn(executor, "DNS over TCP listener",
                  accept_connections(acceptor, resolver, clock, sockets),
                  [](base::Result<void>) {});
    }
    base::Result<udp::socket> opened = sys::open_free_udp_socket(executor, at);
    if (opened) {
      auto socket = std::make_shared<udp::socket>(std::move(*opened));
      {
        std::lock_guard lock(sockets->mu);
        sockets->udp_sockets.push_back(socket);
      }
      base::spawn(executor, "DNS over UDP socket", serve_udp(socket, resolver),
                  [](base::Result<void>) {});
    }
  }
  // Serves until cancelled; closing every socket then ends every wait on them.
  struct CloseAll {
    std::shared_ptr<DnsSockets> sockets;
    ~CloseAll() { sockets->close_all(); }
  } close_all{sockets};
  (void)co_await clock.wait_for(std::chrono::hours(24 * 365 * 100));
  co_return base::Result<void>();
}

} // namespace quorvel::network
