/*
 * Finds an endpoint's addresses in DNS TXT records and publishes its own with an HTTP PUT to an
 * address service. resolve decodes the texts found under the endpoint's record name and returns
 * the addresses of the newest valid one. publish encodes a record with the secret key and races
 * put_record, which looks up the service, connects, sends and reads the answer, against a timeout.
 * The TLS context is made once, in the constructor; the URL is read again for each publication,
 * which is where a bad one is reported.
 */
#include "quorvel/transport/lookup/dns_address_lookup.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "paths/address_record.h"
#include "relay/relay_stream.h"

#include "quorvel/sys/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

namespace quorvel::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// A service's answer is a status and at most a short text; more is not read.
constexpr std::size_t MAX_ANSWER_BODY = 4096;

constexpr std::uint16_t HTTP_PORT = 80;
constexpr std::uint16_t HTTPS_PORT = 443;

struct PublishTarget {
  bool secure = false;
  std::string host;
  std::uint16_t port = HTTP_PORT;
  std::string path;

  // The Host header: the port only when it is not the scheme's own.
  std::string host_header() const {
    // An IPv6 host goes in brackets: ::1 over http gives [::1]:8080 on port 8080 and plain [::1]
    // on port 80.
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (secure ? HTTPS_PORT : HTTP_PORT)) {
      text += ":" + std::to_string(port);
    }
    return text;
  }
};

base::Result<PublishTarget> read_publish_url(const std::string& text) {
  auto invalid = [&](std::string_view why) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "not an address service URL: {}: {}",
                                text, why);
  };
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return invalid(parsed.error().message());
  }
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::http &&
      url.scheme_id() != boost::urls::scheme::https) {
    return invalid("the scheme must be http or https");
  }
  if (url.encoded_host().empty()) {
    return invalid("no host");
  }
  PublishTarget target;
  target.secure = url.scheme_id() == boost::urls::scheme::https;
  target.port = target.secure ? HTTPS_PORT : HTTP_PORT;
  // host_address gives an IPv6 literal without its brackets, the form that put_record parses and
  // host_header expects.
  target.host = url.host_type() == boost::urls::host_type::name ? std::string(url.host())
                                                                : std::string(url.host_address());
  if (url.has_port()) {
    unsigned port = 0;
    const std::string_view digits = url.port();
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The range is checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return invalid("the port must be 1 to 65535");
    }
    target.port = static_cast<std::uint16_t>(port);
  }
  target.path = std::string(url.encoded_path());
  // put_record adds a slash and the label, so /records/ and /records both lead to /records/label,
  // and a bare / to /label.
  while (!target.path.empty() && target.path.back() == '/') {
    target.path.pop_back();
  }
  return target;
}

asio::ip::address asio_address(const base::IpAddress& ip) {
  if (const base::Ipv4Address* v4 = ip.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(ip.v6()->octets);
}

// The TLS context of an https service, made once so that publications share it; null for
// any other URL (whose publications fail on their own).
base::Result<std::shared_ptr<const RelayClientTls>> tls_for(const AddressServiceConfig& config) {
  base::Result<PublishTarget> target = read_publish_url(config.publish_url);
  // Null is no failure here: over http put_record doesn't use the context, and for an unreadable
  // URL it returns the parse error before it looks at tls_.
  if (!target || !target->secure) {
    return nullptr;
  }
  auto tls = RelayClientTls::create(KeyExchangeGroups{}, config.trust);
  if (!tls) {
    return std::move(tls).error().context("making the TLS context of the address service");
  }
  return *tls;
}

} // namespace

// A constructor can't return an error, so tls_ keeps the whole Result and put_record reports a
// failure. tls_for reads config_, since the parameter is moved from, so config_ must be declared
// before tls_.
DnsAddressLookup::DnsAddressLookup(AddressServiceConfig config, std::shared_ptr<Resolver> resolver,
                                   base::Clock* clock)
    : config_(std::move(config)), resolver_(std::move(resolver)), clock_(clock),
      tls_(tls_for(config_)) {}

base::Clock& DnsAddressLookup::clock() const {
  return clock_ != nullptr ? *clock_ : base::SystemClock::instance();
}

asio::awaitable<base::Result<TransportAddresses>> DnsAddressLookup::resolve(EndpointId id) {
  const std::string name = detail::record_name(id, config_.zone);
  base::Result<std::vector<std::string>> texts = co_await resolver_->lookup_txt(name);
  if (!texts) {
    co_return std::move(texts).error().context("looking up the addresses of {}", id.short_id());
  }
  const auto now = clock().wall_now();
  const auto oldest = now - config_.max_record_age;
  std::optional<detail::AddressRecord> newest;
  for (const std::string& text : *texts) {
    base::Result<detail::AddressRecord> record = detail::decode_address_record(text, id, now);
    // A text that doesn't decode for this id is skipped rather than ending the lookup, so a stray
    // TXT record can't hide a good one. A record signed exactly at `oldest` still counts.
    if (!record || record->signed_at < oldest) {
      continue;
    }
    // The newest record replaces the one before it whole; addresses of several records are never
    // merged. Of two signed at the same time the first stays.
    if (!newest || record->signed_at > newest->signed_at) {
      newest = std::move(*record);
    }
  }
  // When the lookup worked but no record passed, the result is an empty set, not an error.
  co_return newest ? std::move(newest->addresses) : TransportAddresses{};
}

asio::awaitable<base::Result<void>> DnsAddressLookup::publish(const SecretKey& key,
                                                              TransportAddresses addresses) {
  base::Result<std::string> text =
      detail::encode_address_record(key, addresses, clock().wall_now());
  if (!text) {
    co_return std::move(text).error().context("publishing the addresses of {}",
                                              key.public_id().short_id());
  }
  // The label alone: the service knows its zone.
  std::string label = detail::record_name(key.public_id(), "");
  // The operator cancels the side that is still running once the other ends: index 0 is
  // put_record, 1 the timeout. A failed put is an error value, not an exception, so it ends the
  // race at once too. The race returns only when both sides have ended, so each wait inside
  // put_record has to react to cancellation.
  auto raced = co_await (put_record(std::move(label), std::move(*text)) ||
                         clock().wait_for(config_.publish_timeout));
  if (raced.index() == 1) {
    co_return base::Error::of_kind(base::ErrorKind::TimedOut,
                                   "publishing the addresses of {}: no answer within {} ms",
                                   key.public_id().short_id(), config_.publish_timeout.count());
  }
  base::Result<void> put = std::move(std::get<0>(raced));
  if (!put) {
    co_return std::move(put).error().context("publishing the addresses of {}",
                                             key.public_id().short_id());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> DnsAddressLookup::put_record(std::string label,
                                                                 std::string text) {
  base::Result<PublishTarget> target = read_publish_url(config_.publish_url);
  if (!target) {
    co_return target.error();
  }
  // Only an https URL whose context could not be made stops here; for http tls_ holds a null
  // pointer, which is a success.
  if (!tls_) {
    co_return tls_.error();
  }
  std::vector<base::IpAddress> addresses;
  if (base::Result<base::IpAddress> literal = base::IpAddress::parse(target->host)) {
    addresses.push_back(*literal);
  } else {
    // One family is enough: a failed lookup is passed over if the other finds an address. With
    // none at all, an IPv4 lookup error is the one reported.
    base::Result<std::vector<base::IpAddress>> v4 = co_await resolver_->lookup_ipv4(target->host);
    base::Result<std::vector<base::IpAddress>> v6 = co_await resolver_->lookup_ipv6(target->host);
    if (v4) {
      addresses = *v4;
    }
    if (v6) {
      addresses.insert(addresses.end(), v6->begin(), v6->end());
    }
    if (addresses.empty()) {
      co_return (
          !v4 ? v4.error()
              : base::Error::of_kind(base::ErrorKind::NotFound, "{} has no address", target->host))
          .context("looking up the address service {}", target->host);
    }
  }

  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code connect_code = asio::error::host_not_found;
  // Addresses are tried one after the other, IPv4 before IPv6 for a name, until one connects; if
  // none does, connect_code holds the last failure.
  for (const base::IpAddress& address : addresses) {
    // A failed connect leaves the socket open for that address's protocol, so it is closed before
    // the next address, perhaps of the other family, opens it anew.
    if (socket.is_open()) {
      socket.close();
    }
    const asio::ip::tcp::endpoint to(asio_address(address), target->port);
    sys::open_socket(socket, to.protocol(), connect_code);
    if (!connect_code) {
      std::tie(connect_code) = co_await socket.async_connect(to, AS_TUPLE);
    }
    if (!connect_code) {
      break;
    }
  }
  if (connect_code) {
    co_return base::Error::of_kind(
        connect_code == asio::error::connection_refused ? base::ErrorKind::ConnectionRefused
                                                        : base::ErrorKind::Io,
        "connecting to the address service {}: {}", target->host, connect_code.message());
  }
  std::optional<detail::RelayStream> stream;
  // From here on both kinds of connection are used through the same stream. The pointer inside
  // tls_ is not null on the secure branch, since tls_for made a context for this same https URL.
  if (target->secure) {
    base::Result<void> started =
        co_await detail::start_client_tls(stream, std::move(socket), **tls_, target->host);
    if (!started) {
      co_return std::move(started).error().context("connecting to the address service {}",
                                                   target->host);
    }
  } else {
    stream.emplace(std::move(socket));
  }

  http::request<http::string_body> request{http::verb::put, target->path + "/" + label, 11};
  request.set(http::field::host, target->host_header());
  request.set(http::field::content_type, "text/plain");
  request.body() = std::move(text);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  auto [write_code, written] = co_await http::async_write(*stream, request, AS_TUPLE);
  if (write_code) {
    co_return base::Error::of_kind(base::ErrorKind::Io, "sending the record: {}",
                                   write_code.message());
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer answer makes the read fail, so the publication is reported as failed even if its
  // status was a success.
  parser.body_limit(MAX_ANSWER_BODY);
  auto [read_code, read] = co_await http::async_read(*stream, buffer, parser, AS_TUPLE);
  if (read_code) {
    co_return base::Error::of_kind(base::ErrorKind::Io, "reading the address service's answer: {}",
                                   read_code.message());
  }
  const auto& response = parser.get();
  // The division keeps the hundreds: 204 gives 2 and passes, 301 gives 3 and fails, so redirects
  // are not followed.
  if (response.result_int() / 100 != 2) {
    co_return base::Error::of_kind(base::ErrorKind::Io, "the address service answered {} {}",
                                   response.result_int(), std::string(response.reason()));
  }
  co_return base::ok();
}

} // namespace quorvel::transport
