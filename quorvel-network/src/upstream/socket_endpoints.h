#pragma once
// What the exchanges over UDP, TCP, TLS and HTTPS share inside the upstream room.

#include "quorvel/network/upstream/upstream_exchange.h"
#include "quorvel/network/upstream/upstream_messages.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::network {

inline boost::asio::ip::address to_asio_address(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return boost::asio::ip::address_v4(v4->octets);
  }
  return boost::asio::ip::address_v6(address.v6()->octets);
}

inline boost::asio::ip::udp::endpoint to_udp_endpoint(const base::SocketAddress& address) {
  return {to_asio_address(address.ip), address.port};
}

inline boost::asio::ip::tcp::endpoint to_tcp_endpoint(const base::SocketAddress& address) {
  return {to_asio_address(address.ip), address.port};
}

// One question on a stream with the 2-byte length before each message; the stream stays open.
template <class Stream>
boost::asio::awaitable<base::Result<base::Bytes>> ask_over_stream(Stream& stream,
                                                                  const ip::DnsQuestion& query) {
  namespace asio = boost::asio;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  if (query.message.size() > LONGEST_TCP_MESSAGE) {
    co_return std::unexpected(base::Error(std::string(NOT_A_QUESTION)));
  }
  base::Bytes framed;
  framed.reserve(query.message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.message.size()));
  framed.insert(framed.end(), query.message.begin(), query.message.end());
  if (auto [error, n] = co_await asio::async_write(stream, asio::buffer(framed), use_tuple);
      error) {
    co_return std::unexpected(base::error_from_code(error));
  }
  std::array<std::uint8_t, 2> length{};
  if (auto [error, n] = co_await asio::async_read(stream, asio::buffer(length), use_tuple); error) {
    co_return std::unexpected(base::error_from_code(error));
  }
  base::Bytes answer(static_cast<std::size_t>(length[0] << 8 | length[1]), 0);
  if (auto [error, n] = co_await asio::async_read(stream, asio::buffer(answer), use_tuple); error) {
    co_return std::unexpected(base::error_from_code(error));
  }
  if (!dns_answer_matches_question(query, answer)) {
    co_return std::unexpected(base::Error(std::string(ANSWERS_SOMETHING_ELSE)));
  }
  co_return answer;
}

// The encrypted kinds; `query` carries the exchange's own ID.
boost::asio::awaitable<base::Result<base::Bytes>> ask_over_tls(const base::SocketAddress& address,
                                                               UpstreamState& state,
                                                               const proto::DnsServer& server,
                                                               const proto::DnsServer::Tls& tls,
                                                               const ip::DnsQuestion& query);
boost::asio::awaitable<base::Result<base::Bytes>>
ask_over_https(const base::SocketAddress& address, UpstreamState& state,
               const proto::DnsServer& server, const proto::DnsServer::Https& https,
               const ip::DnsQuestion& query);

} // namespace quorvel::network
