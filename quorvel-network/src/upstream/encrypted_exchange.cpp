#include "upstream/socket_endpoints.h"
#include "upstream/tls_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
constexpr auto use_tls_tuple = asio::as_tuple(asio::use_awaitable);

// ALPN in its wire form: one length byte, then the protocol.
constexpr std::array<unsigned char, 4> DOT_ALPN = {3, 'd', 'o', 't'};

// Sets up the session for `host`: ALPN "dot", the name sent and checked.
base::Result<void> name_tls_session(SSL* ssl, const std::string& host) {
  const bool literal = base::IpAddress::parse(host).has_value();
  bool named = SSL_set_alpn_protos(ssl, DOT_ALPN.data(), DOT_ALPN.size()) == 0;
  if (literal) {
    named = named && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    named = named && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
            SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) {
    return std::unexpected(base::Error(std::string(SERVERS_NAME)));
  }
  return {};
}

base::Error tls_error(const boost::system::error_code& error) {
  return base::Error(error.message()).context("TLS handshake");
}

} // namespace

asio::awaitable<base::Result<base::Bytes>> ask_over_tls(const base::SocketAddress& address,
                                                        UpstreamState& state,
                                                        const proto::DnsServer& server,
                                                        const proto::DnsServer::Tls& tls,
                                                        const ip::DnsQuestion& query) {
  // A pooled connection may have been closed by the server meanwhile: on any failure it is
  // dropped and the question asked once more on a new one.
  if (std::unique_ptr<TlsConnection> pooled = state.take_idle_tls(server)) {
    base::Result<base::Bytes> answer = co_await ask_over_stream(pooled->stream, query);
    if (answer) {
      state.give_back_tls(server, std::move(pooled));
      co_return answer;
    }
  }
  if (!state.tls() || !state.tls()->context) {
    co_return std::unexpected(base::Error("no TLS settings"));
  }
  auto connection = std::make_unique<TlsConnection>(co_await asio::this_coro::executor,
                                                    state.tls()->context.get());
  if (auto named = name_tls_session(connection->stream.native_handle(), tls.host); !named) {
    co_return std::unexpected(std::move(named.error()));
  }
  if (auto [error] = co_await connection->stream.next_layer().async_connect(
          to_tcp_endpoint(address), use_tls_tuple);
      error) {
    co_return std::unexpected(base::error_from_code(error));
  }
  if (auto [error] = co_await connection->stream.async_handshake(asio::ssl::stream_base::client,
                                                                 use_tls_tuple);
      error) {
    co_return std::unexpected(tls_error(error));
  }
  base::Result<base::Bytes> answer = co_await ask_over_stream(connection->stream, query);
  if (answer) {
    state.give_back_tls(server, std::move(connection));
  }
  co_return answer;
}

// DNS over HTTPS needs the HTTP client's connection reuse and fixed addresses, which the web
// library does not offer yet: its exchanges fail, so that the race moves on to the next server.
asio::awaitable<base::Result<base::Bytes>> ask_over_https(const base::SocketAddress& /*address*/,
                                                          UpstreamState& /*state*/,
                                                          const proto::DnsServer& /*server*/,
                                                          const proto::DnsServer::Https& /*https*/,
                                                          const ip::DnsQuestion& /*query*/) {
  co_return std::unexpected(
      base::Error("DNS over HTTPS is not available on this system", base::ErrorKind::Unsupported));
}

} // namespace quorvel::network
