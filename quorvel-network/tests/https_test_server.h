/*
 * Gives tests a TLS identity and a small HTTP server that uses it. HttpsTestAuthority makes a
 * signing authority and a server certificate under it, then offers the server's SSL_CTX and
 * matching client settings. HttpsTestServer takes that SSL_CTX, accepts connections from its
 * construction on, and serves each in its own coroutine, which records requests and passes them to
 * the handler. The coroutines use the server object, so it must stay alive while the io_context
 * runs them.
 */
#pragma once
// An HTTPS server for the resolver's tests, on loopback under a test authority, with a
// certificate for "dns.example" and "lists.example". It keeps each connection open between
// requests (HTTP/1.1), answers every request through a handler, and counts its handshakes.

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/certificates.h"
#include "quorvel/crypto/tls_client_context.h"
#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/base/socket_address.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network::testing {

// The request line and header fields up to the empty line, and the body.
struct HttpsTestRequest {
  std::string head;
  std::string body;
};

// The whole response to send; none: the server stays silent on that connection.
using HttpsTestHandler = std::function<std::optional<std::string>(const HttpsTestRequest&)>;

// Content-Length comes from the body, so a client can find the end of the response on a connection
// that stays open. Each line in more_headers must end with \r\n, because only the empty line is
// added after it.
inline std::string http_response(std::string_view status, std::string_view content_type,
                                 std::string_view body, std::string_view more_headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(more_headers) +
         "\r\n" + std::string(body);
}

// The authority the servers' certificates chain to and the TLS contexts made from it.
class HttpsTestAuthority {
public:
  HttpsTestAuthority() {
    EXPECT_TRUE(crypto::init_crypto());
    auto certified = std::make_shared<crypto::CertifiedKey>();
    certified->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    crypto::testing::CertificateSpec spec;
    spec.dns_names = {"dns.example", "lists.example"};
    // The chain holds the leaf alone: a trusting client already has the authority as its root, and
    // nothing stands between the two.
    certified->chain.push_back(crypto::testing::make_x509(
        spec, certified->key.get(), authority_.key.get(), authority_.cert.get()));
    // The callback captures the shared pointer by value, which keeps the key and certificate alive
    // for as long as the callback exists.
    auto server = crypto::make_tls_server_context(
        {.groups = mesh::UPSTREAM_TLS_GROUPS, .alpn = "http/1.1", .certificate = [certified] {
           return std::shared_ptr<const crypto::CertifiedKey>(certified);
         }});
    EXPECT_TRUE(server) << server.error().chain_text();
    if (server) {
      server_context_ = std::move(*server);
    }
  }

  // The pointer is borrowed and is null if the context could not be made. Servers store it as it
  // is, so the authority has to outlive them.
  SSL_CTX* server_context() const { return server_context_.get(); }

  // The upstream TLS settings of a computer that trusts this authority, or nothing at all.
  std::shared_ptr<const mesh::UpstreamTls> client_settings(bool trusting = true) const {
    std::vector<base::Bytes> roots;
    if (trusting) {
      roots.push_back(authority_.der);
    }
    auto client = crypto::make_tls_client_context({mesh::UPSTREAM_TLS_GROUPS, std::move(roots)});
    EXPECT_TRUE(client) << client.error().chain_text();
    return std::make_shared<const mesh::UpstreamTls>(mesh::UpstreamTls{std::move(*client), false});
  }

private:
  // A certificate can vouch for others only if its basic constraints mark it as an authority;
  // without them clients would reject the chain.
  crypto::testing::TestAuthority authority_ = crypto::testing::TestAuthority::make(
      {.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                       crypto::testing::basic_constraints(true, std::nullopt)}}});
  crypto::SslCtxPtr server_context_;
};

class HttpsTestServer {
public:
  HttpsTestServer(boost::asio::io_context& io, SSL_CTX* context, HttpsTestHandler handler)
      : io_(io), context_(context), handler_(std::move(handler)) {
    // The acceptor is a member and already listens when this body runs, so a client that connects
    // before the coroutine first runs waits in the queue.
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
  }

  base::SocketAddress address() const {
    // The acceptor is bound to port 0, so the system picks a free port, which has to be read back.
    return {base::Ipv4Address{{127, 0, 0, 1}}, acceptor_.local_endpoint().port()};
  }

  int handshakes = 0;
  std::vector<HttpsTestRequest> requests;

private:
  // Makes operations return their errors instead of throwing, so a client that hangs up simply
  // ends its coroutine.
  static constexpr auto as_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(as_tuple);
      if (error) {
        co_return;
      }
      // Each connection gets its own coroutine, so a silent one does not hold up the next accept.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    // The asio context takes ownership of the handle and frees it on destruction. The extra
    // reference keeps the shared SSL_CTX alive after this connection ends.
    SSL_CTX_up_ref(context_);
    asio::ssl::context context(context_);
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context);
    if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
        error) {
      co_return;
    }
    ++handshakes;
    std::string buffer;
    for (;;) {
      // The read may go past the empty line. head_end counts only up to and including it, and what
      // follows stays in the buffer as the start of the body or of the next request.
      auto [error, head_end] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                               "\r\n\r\n", as_tuple);
      if (error) {
        co_return;
      }
      HttpsTestRequest request{buffer.substr(0, head_end), {}};
      buffer.erase(0, head_end);
      const std::size_t length_at = request.head.find("Content-Length: ");
      // 16 is the length of the searched text including its space. Without that field the body is
      // taken as empty.
      const std::size_t length =
          length_at == std::string::npos ? 0 : std::stoul(request.head.substr(length_at + 16));
      if (buffer.size() < length) {
        // With a length of 10 and 4 bytes already buffered, 6 more are read; waiting for 10 would
        // stall on bytes that never come.
        std::string rest(length - buffer.size(), '\0');
        co_await asio::async_read(stream, asio::buffer(rest), as_tuple);
        buffer += rest;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      // Recorded before the handler runs, so a request that gets no response is kept too.
      requests.push_back(request);
      const std::optional<std::string> response = handler_(request);
      if (!response) {
        // Returning at once would destroy the stream and close the connection, which a client
        // could tell from silence.
        asio::steady_timer forever(io_, std::chrono::hours(1));
        co_await forever.async_wait(as_tuple);
        co_return;
      }
      if (auto [error, n] = co_await asio::async_write(stream, asio::buffer(*response), as_tuple);
          error) {
        co_return;
      }
    }
  }

  boost::asio::io_context& io_;
  SSL_CTX* context_;
  HttpsTestHandler handler_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
};

} // namespace quorvel::network::testing
