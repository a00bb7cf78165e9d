/*
 * Puts one question to a list of DNS servers and gives the first usable answer. ask_dns walks the
 * servers in order and races ask_server against a timer for each one. ask_server tries UDP and
 * repeats the same query over TCP when the answer was truncated. Replies pass through
 * decode_dns_answer, which checks them against the question and its id. Failures come back as
 * error values, and ask_dns keeps the latest one to return if no server gives a usable answer.
 */
#include "dns/dns_client.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/crypto/random.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace quorvel::transport::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// The most a UDP answer can be; answers are read into this much.
constexpr std::size_t MAX_UDP_ANSWER = 65535;

// An address that is not IPv4 is taken as IPv6. Its scope id goes along because a link-local
// server address does not say by itself which interface leads to it.
asio::ip::address asio_address(const base::SocketAddress& address) {
  if (const base::Ipv4Address* v4 = address.ip.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(address.ip.v6()->octets, address.scope_id);
}

// A refused connection keeps a kind of its own so that a caller can tell a closed port from other
// failures, which all become Io with the system's text.
base::Error socket_error(const error_code& code) {
  if (code == asio::error::connection_refused) {
    return base::Error("the DNS server's port is closed", base::ErrorKind::ConnectionRefused);
  }
  return base::Error::of_kind(base::ErrorKind::Io, "{}", code.message());
}

base::Error from_server(base::Error error, const base::SocketAddress& server) {
  return std::move(error).context("asking the DNS server {}", server.to_string());
}

// One UDP exchange: sends the query, then reads until an answer to it comes from the server.
asio::awaitable<base::Result<DnsAnswer>> ask_over_udp(const base::SocketAddress& server,
                                                      const DnsQuestion& question,
                                                      const base::Bytes& query) {
  // The server, question and query are references into ask_server's frame, which stays alive while
  // it awaits this coroutine.
  const asio::ip::udp::endpoint to(asio_address(server), server.port);
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  error_code code;
  sys::open_socket(socket, to.protocol(), code);
  if (code) {
    co_return socket_error(code);
  }
  // Connected, so the kernel drops datagrams from anyone else and reports a closed port.
  (void)socket.connect(to, code);
  if (code) {
    co_return socket_error(code);
  }
  auto [send_code, sent] = co_await socket.async_send(asio::buffer(query), AS_TUPLE);
  if (send_code) {
    co_return socket_error(send_code);
  }
  // Room for the largest datagram, whatever payload size the query offered, so no answer is cut by
  // the receive itself.
  base::Bytes received(MAX_UDP_ANSWER);
  // The loop sets no time limit: it ends on a socket error or a matching answer, and otherwise
  // goes on until the timer in ask_dns cancels the pending receive.
  for (;;) {
    auto [receive_code, size] = co_await socket.async_receive(asio::buffer(received), AS_TUPLE);
    if (receive_code) {
      co_return socket_error(receive_code);
    }
    base::Result<DnsAnswer> answer =
        decode_dns_answer(base::ByteView(received.data(), size), question);
    // Something that is not the answer to this query may be a late answer to an earlier one,
    // or forged: wait on for ours.
    if (answer) {
      co_return answer;
    }
  }
}

// The same over TCP, where each message has a two-byte length in front.
asio::awaitable<base::Result<DnsAnswer>> ask_over_tcp(const base::SocketAddress& server,
                                                      const DnsQuestion& question,
                                                      const base::Bytes& query) {
  const asio::ip::tcp::endpoint to(asio_address(server), server.port);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  error_code connect_code;
  sys::open_socket(socket, to.protocol(), connect_code);
  // The connect is skipped when the socket could not be opened, so the one check below reports
  // whichever step failed.
  if (!connect_code) {
    std::tie(connect_code) = co_await socket.async_connect(to, AS_TUPLE);
  }
  if (connect_code) {
    co_return socket_error(connect_code);
  }
  base::Bytes framed;
  framed.reserve(query.size() + 2);
  // The length goes high byte first: a query of 300 bytes is preceded by 1 and 44. Length and
  // query share one buffer and go out in one write.
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  auto [write_code, written] = co_await asio::async_write(socket, asio::buffer(framed), AS_TUPLE);
  if (write_code) {
    co_return socket_error(write_code);
  }
  // async_read completes only when the buffer is full or the read fails, so a server that closes
  // early gives an error here and not a short length. The bytes 1 and 44 read back as 300.
  std::array<std::uint8_t, 2> length{};
  auto [length_code, length_read] =
      co_await asio::async_read(socket, asio::buffer(length), AS_TUPLE);
  if (length_code) {
    co_return socket_error(length_code);
  }
  // Two bytes bound the length, so the allocation is bounded too.
  base::Bytes message(std::size_t{length[0]} << 8 | length[1]);
  auto [body_code, body_read] = co_await asio::async_read(socket, asio::buffer(message), AS_TUPLE);
  if (body_code) {
    co_return socket_error(body_code);
  }
  // Unlike over UDP, a reply that does not match ends the exchange with an error, because nothing
  // further is read from this connection.
  co_return decode_dns_answer(message, question);
}

// The parameters are taken by value so that this frame owns what the two exchanges refer to. Both
// run within the one time limit that ask_dns sets for the server.
asio::awaitable<base::Result<DnsAnswer>> ask_server(base::SocketAddress server,
                                                    DnsQuestion question, base::Bytes query) {
  base::Result<DnsAnswer> answer = co_await ask_over_udp(server, question, query);
  // Only a truncated answer leads to TCP; a failed UDP exchange is returned as it is. The TCP
  // outcome replaces the short answer even when it is an error.
  if (answer && answer->truncated) {
    answer = co_await ask_over_tcp(server, question, query);
  }
  co_return answer;
}

// Drawn from the crypto source so that the id is hard to guess, since a reply counts only when it
// carries the same one. The bytes 0x12 and 0x34 give 0x1234.
std::uint16_t random_id() {
  std::array<std::uint8_t, 2> bytes{};
  crypto::random_bytes(bytes);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace

asio::awaitable<base::Result<DnsAnswer>> ask_dns(std::vector<base::SocketAddress> servers,
                                                 std::string name, DnsType type, base::Clock& clock,
                                                 std::chrono::milliseconds per_server) {
  if (servers.empty()) {
    co_return base::Error("no DNS server to ask", base::ErrorKind::InvalidInput);
  }
  // With at least one server in the list, each failed turn overwrites this.
  base::Result<DnsAnswer> last = base::Error("no DNS server answered", base::ErrorKind::Io);
  for (const base::SocketAddress& server : servers) {
    // A fresh id per server, so that a late answer of the previous one is not taken.
    DnsQuestion question{name, type, random_id()};
    base::Result<base::Bytes> query = encode_dns_query(question);
    // A name that cannot be encoded would fail for every server, so this ends the whole call and
    // does not move on to the next.
    if (!query) {
      co_return query.error();
    }
    // Whichever side finishes first cancels the other; index 1 means that the timer won. An
    // exchange that returns an error has finished too, so it arrives as index 0 and is checked
    // below. With three silent servers and a per_server of 2000 ms the loop takes about 6 seconds.
    auto raced = co_await (ask_server(server, question, *query) || clock.wait_for(per_server));
    if (raced.index() == 1) {
      last = from_server(base::Error::of_kind(base::ErrorKind::TimedOut, "no answer within {} ms",
                                              per_server.count()),
                         server);
      continue;
    }
    base::Result<DnsAnswer> answer = std::move(std::get<0>(raced));
    if (!answer) {
      last = from_server(std::move(answer).error(), server);
      continue;
    }
    // NXDOMAIN is a definite statement about the name, so it is returned like NOERROR. Codes such
    // as SERVFAIL or REFUSED speak only for this server, and another may still know the answer.
    if (answer->rcode != DNS_NOERROR && answer->rcode != DNS_NXDOMAIN) {
      last = from_server(base::Error::of_kind(base::ErrorKind::Io, "the server answered {}",
                                              dns_rcode_text(answer->rcode)),
                         server);
      continue;
    }
    co_return answer;
  }
  co_return last;
}

} // namespace quorvel::transport::detail
