/*
 * Asks a relay, over a short-lived QUIC connection, from which address it sees this endpoint, and
 * defines both directions of the answer's byte format. discover_address connects, read_answer
 * collects the peer's first unidirectional stream up to its end, and decode_discovery_answer
 * checks and unpacks the bytes. encode_discovery_answer builds the same layout for the answering
 * side, so the two must change together. Failures on the asking side come back as error values
 * that in_context labels with the address asked.
 */
#include "quorvel/transport/endpoint/address_discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace quorvel::transport {

namespace asio = boost::asio;
using base::ErrorKind;

namespace {

constexpr std::uint8_t FAMILY_V4 = 4;
constexpr std::uint8_t FAMILY_V6 = 6;

base::Error bad_answer(std::string_view field, std::string_view why) {
  return base::Error::of_kind(ErrorKind::InvalidData, "address discovery answer: {} {}", field,
                              why);
}

base::Result<base::SocketAddress> in_context(const std::string& asked, base::Error error) {
  return std::move(error).context("asking {} for this endpoint's address", asked);
}

// Takes the handle by value, so the coroutine holds the connection open for as long as it is
// suspended on it.
asio::awaitable<base::Result<base::Bytes>> read_answer(Connection connection) {
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    co_return stream.error();
  }
  // One byte more than the longest answer shows an answer that is too long.
  base::Bytes answer(MAX_DISCOVERY_ANSWER_LEN + 1);
  auto [error, read] =
      co_await asio::async_read(*stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  // End of stream is the normal finish, as an answer shorter than the buffer ends with it; other
  // errors mean the answer was not fully received.
  if (error && error != asio::error::eof) {
    co_return base::Error::of_kind(ErrorKind::ConnectionReset, "{}", error.message())
        .context("reading the answer");
  }
  answer.resize(read);
  co_return answer;
}

} // namespace

base::Bytes encode_discovery_answer(const base::SocketAddress& observed) {
  // An IPv4 address mapped into IPv6 becomes plain IPv4 first, so it travels as family 4 with 4
  // octets.
  base::IpAddress ip = observed.ip.unmapped();
  base::Bytes out;
  out.reserve(MAX_DISCOVERY_ANSWER_LEN);
  out.push_back(ADDRESS_DISCOVERY_VERSION);
  out.push_back(ip.is_v4() ? FAMILY_V4 : FAMILY_V6);
  base::ByteView octets = ip.octets();
  out.insert(out.end(), octets.begin(), octets.end());
  // The port goes high byte first: 4433 is 0x1151, sent as 0x11 and then 0x51.
  out.push_back(static_cast<std::uint8_t>(observed.port >> 8));
  out.push_back(static_cast<std::uint8_t>(observed.port));
  return out;
}

base::Result<base::SocketAddress> decode_discovery_answer(base::ByteView bytes) {
  if (bytes.size() < 2) {
    return bad_answer("header", "cut short");
  }
  // The version is checked before anything else is interpreted, since another version may lay out
  // the rest differently.
  if (bytes[0] != ADDRESS_DISCOVERY_VERSION) {
    return bad_answer("version", fmt::format("{} is unknown", bytes[0]));
  }
  std::size_t address_len = 0;
  if (bytes[1] == FAMILY_V4) {
    address_len = 4;
  } else if (bytes[1] == FAMILY_V6) {
    address_len = 16;
  } else {
    return bad_answer("family", fmt::format("{} is unknown", bytes[1]));
  }
  // The length must match exactly: 2 + 4 + 2 = 8 bytes for IPv4, 2 + 16 + 2 = 20 for IPv6. This
  // also keeps the copies and the port read below within bounds and refuses trailing bytes.
  if (bytes.size() != 2 + address_len + 2) {
    return bad_answer("length", fmt::format("{} does not fit the family", bytes.size()));
  }
  base::SocketAddress address;
  if (address_len == 4) {
    base::Ipv4Address v4;
    std::memcpy(v4.octets.data(), bytes.data() + 2, 4);
    address.ip = v4;
  } else {
    base::Ipv6Address v6;
    std::memcpy(v6.octets.data(), bytes.data() + 2, 16);
    address.ip = base::IpAddress(v6).unmapped();
  }
  address.port = static_cast<std::uint16_t>((bytes[2 + address_len] << 8) | bytes[3 + address_len]);
  if (address.port == 0) {
    return bad_answer("port", "is 0");
  }
  return address;
}

asio::awaitable<base::Result<base::SocketAddress>>
discover_address(Endpoint endpoint, RelayDiscovery discovery, base::SocketAddress relay_address,
                 base::Clock* clock, std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::Clock& time = clock != nullptr ? *clock : base::SystemClock::instance();
  // Discovery has its own port on the relay. It is set before `asked` is built, so that errors
  // name the address really dialled.
  relay_address.port = discovery.port;
  const std::string asked = relay_address.to_string();
  // Built before the await: g++ 12 cannot keep an initializer list across one.
  std::vector<base::SocketAddress> addresses(1, relay_address);
  std::vector<std::string> protocols(1, std::string(ADDRESS_DISCOVERY_PROTOCOL));
  auto connection =
      co_await endpoint.connect(discovery.id, std::move(addresses), std::move(protocols));
  if (!connection) {
    co_return in_context(asked, std::move(connection.error()));
  }
  // Whichever finishes first cancels the other. A read that returns an error also counts as
  // finished, so it ends the wait at once. The timeout covers this wait, not the connect before
  // it.
  auto got = co_await (read_answer(*connection) || time.wait_for(timeout));
  // Closed before the outcome is looked at, so the timeout and error returns below need no close
  // of their own.
  connection->close(0, "done");
  if (got.index() == 1) {
    co_return in_context(asked, base::Error::of_kind(ErrorKind::TimedOut, "no answer within {} ms",
                                                     timeout.count()));
  }
  auto answer = std::get<0>(std::move(got));
  if (!answer) {
    co_return in_context(asked, std::move(answer.error()));
  }
  auto address = decode_discovery_answer(*answer);
  if (!address) {
    co_return in_context(asked, std::move(address.error()));
  }
  co_return *address;
}

} // namespace quorvel::transport
