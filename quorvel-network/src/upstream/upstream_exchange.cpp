#include "quorvel/network/upstream/upstream_exchange.h"

#include "quorvel/network/upstream/upstream_messages.h"

#include "upstream/socket_endpoints.h"

#include "quorvel/crypto/random.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <variant>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t TC_BIT = 0x02;

// The question with `id` in place of the asker's, read back as a question.
base::Result<ip::DnsQuestion> prepare_question(const base::Bytes& query, std::uint16_t id) {
  if (query.size() < 2) {
    return std::unexpected(base::Error(std::string(NOT_A_QUESTION)));
  }
  base::Bytes copy = query;
  copy[0] = static_cast<std::uint8_t>(id >> 8);
  copy[1] = static_cast<std::uint8_t>(id);
  ip::DnsQuestionRead read = ip::read_dns_question(copy);
  auto* question = std::get_if<ip::DnsQuestion>(&read);
  if (question == nullptr) {
    return std::unexpected(base::Error(std::string(NOT_A_QUESTION)));
  }
  return std::move(*question);
}

std::uint16_t random_id() {
  std::array<std::uint8_t, 2> bytes{};
  crypto::random_bytes(bytes);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Receives datagrams until one answers `query`; gives its length.
asio::awaitable<base::Result<std::size_t>>
receive_matching_udp_answer(asio::ip::udp::socket& socket, base::Bytes& buffer,
                            const ip::DnsQuestion& query) {
  for (;;) {
    auto [error, length] = co_await socket.async_receive(asio::buffer(buffer), use_tuple);
    if (error) {
      co_return std::unexpected(base::error_from_code(error));
    }
    if (dns_answer_matches_question(query, base::ByteView(buffer).first(length))) {
      co_return length;
    }
  }
}

asio::awaitable<base::Result<base::Bytes>> ask_over_tcp(const base::SocketAddress& address,
                                                        const ip::DnsQuestion& query) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [error] = co_await socket.async_connect(to_tcp_endpoint(address), use_tuple); error) {
    co_return std::unexpected(base::error_from_code(error));
  }
  co_return co_await ask_over_stream(socket, query);
}

asio::awaitable<base::Result<base::Bytes>>
ask_over_udp(const base::SocketAddress& address, const ip::DnsQuestion& query, base::Clock& clock) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::udp::endpoint server = to_udp_endpoint(address);
  boost::system::error_code error;
  socket.open(server.protocol(), error);
  if (!error) {
    socket.bind(asio::ip::udp::endpoint(server.protocol(), 0), error);
  }
  if (!error) {
    socket.connect(server, error);
  }
  if (error) {
    co_return std::unexpected(base::error_from_code(error));
  }
  base::Bytes buffer(UDP_RECEIVE_BUFFER, 0);
  std::size_t length = 0;
  for (;;) {
    auto [sent_error, sent] = co_await socket.async_send(asio::buffer(query.message), use_tuple);
    if (sent_error) {
      co_return std::unexpected(base::error_from_code(sent_error));
    }
    auto got = co_await (receive_matching_udp_answer(socket, buffer, query) ||
                         clock.wait_for(UDP_ATTEMPT_TIME));
    if (got.index() == 0) {
      base::Result<std::size_t>& received = std::get<0>(got);
      if (!received) {
        co_return std::unexpected(std::move(received.error()));
      }
      length = *received;
      break;
    }
    if (!std::get<1>(got)) {
      co_return std::unexpected(std::move(std::get<1>(got).error()));
    }
  }
  buffer.resize(length);
  socket.close(error);
  if (buffer.size() >= 3 && (buffer[2] & TC_BIT) != 0) {
    co_return co_await ask_over_tcp(address, query);
  }
  co_return buffer;
}

} // namespace

asio::awaitable<base::Result<base::Bytes>> ask_upstream_server(base::SocketAddress address,
                                                               std::shared_ptr<UpstreamState> state,
                                                               proto::DnsServer server,
                                                               base::Bytes query) {
  const bool https = std::holds_alternative<proto::DnsServer::Https>(server.value);
  auto prepared = prepare_question(query, https ? 0 : random_id());
  if (!prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  base::Result<base::Bytes> answer =
      co_await std::visit(base::Overloaded{
                              [&](const proto::DnsServer::Plain&) {
                                return ask_over_udp(address, *prepared, state->clock());
                              },
                              [&](const proto::DnsServer::Tls& tls) {
                                return ask_over_tls(address, *state, server, tls, *prepared);
                              },
                              [&](const proto::DnsServer::Https& doh) {
                                return ask_over_https(address, *state, server, doh, *prepared);
                              },
                          },
                          server.value);
  if (answer && answer->size() >= 2) {
    (*answer)[0] = query[0];
    (*answer)[1] = query[1];
  }
  co_return answer;
}

asio::awaitable<ExchangeOutcome> upstream_question_task(base::Bytes query, proto::DnsServer server,
                                                        base::SocketAddress address,
                                                        std::shared_ptr<UpstreamState> state) {
  base::Result<base::Bytes> answer =
      co_await ask_upstream_server(address, std::move(state), server, std::move(query));
  co_return ExchangeOutcome{std::move(server), std::move(answer)};
}

} // namespace quorvel::network
