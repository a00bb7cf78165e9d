#include "upstream/socket_endpoints.h"
#include "upstream/tls_connection.h"

#include "quorvel/web/http/http_client.h"
#include "quorvel/web/transfer/transfer_failure.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <memory>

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

constexpr std::string_view DNS_MESSAGE_TYPE = "application/dns-message";

// One DNS-over-HTTPS request as blocking work, a named function object: g++ 12 destroys twice
// the captures of a lambda made inside a coroutine.
struct HttpsExchange {
  std::shared_ptr<web::HttpClient> client;
  web::HttpRequest request;
  // Set when the exchange is stopped; `request` points to it.
  std::shared_ptr<std::atomic<bool>> abandon;
  base::Result<web::HttpResponse> operator()() const { return client->send(request); }
};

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

asio::awaitable<base::Result<base::Bytes>> ask_over_https(const base::SocketAddress& address,
                                                          UpstreamState& state,
                                                          const proto::DnsServer& server,
                                                          const proto::DnsServer::Https& https,
                                                          const ip::DnsQuestion& query) {
  if (!state.tls() || !state.tls()->context) {
    co_return std::unexpected(base::Error("no TLS settings"));
  }
  std::shared_ptr<web::HttpClient> client = state.https_client(server, address);
  const auto literal = base::IpAddress::parse(https.host);
  const std::string host = literal && literal->is_v6() ? "[" + https.host + "]" : https.host;
  HttpsExchange exchange{std::move(client), {}, std::make_shared<std::atomic<bool>>(false)};
  web::HttpRequest& request = exchange.request;
  request.method = web::HttpMethod::Post;
  // The port is written also when it is 443, so the URL names the address's port alone.
  request.url = "https://" + host + ":" + std::to_string(address.port) + https.path;
  request.headers = {{"content-type", std::string(DNS_MESSAGE_TYPE)},
                     {"accept", std::string(DNS_MESSAGE_TYPE)}};
  request.body.assign(query.message.begin(), query.message.end());
  // The host is never looked up: the address the race hands over is the only one.
  request.resolve = {web::pinned_address(host, address.port, address.ip)};
  request.tls_setup = [tls = state.tls()](ssl_ctx_st* context) {
    return mesh::apply_upstream_tls(*tls, context);
  };
  request.time_limit = HTTPS_EXCHANGE_TIME;
  request.max_body = LONGEST_HTTPS_ANSWER;
  request.abandon = exchange.abandon.get();
  // A race that ends stops its exchanges; the request then stops at the library's next check.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.slot().is_connected()) {
    cancelled.slot().assign(
        [abandon = exchange.abandon](asio::cancellation_type) { abandon->store(true); });
  }
  base::Result<web::HttpResponse> response =
      co_await base::run_blocking(state.blocking(), std::move(exchange));
  if (cancelled.slot().is_connected()) {
    cancelled.slot().clear();
  }
  if (!response) {
    const auto* failure = response.error().reason<web::TransferFailure>();
    if (failure != nullptr && failure->cause == web::TransferFailure::Cause::BodyTooLarge) {
      co_return std::unexpected(
          base::Error(base::refusal_text(web::MORE_THAN_BYTES, LONGEST_HTTPS_ANSWER)));
    }
    co_return std::unexpected(std::move(response.error()));
  }
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(
        base::Error(base::refusal_text(web::SERVER_SENDS_INSTEAD, response->status_text())));
  }
  base::Bytes answer(response->body.begin(), response->body.end());
  if (!dns_answer_matches_question(query, answer)) {
    co_return std::unexpected(base::Error(std::string(ANSWERS_SOMETHING_ELSE)));
  }
  co_return answer;
}

} // namespace quorvel::network
