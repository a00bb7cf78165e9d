#pragma once
// An open DNS-over-TLS connection: in use by one exchange, or idle in the upstream state.

#include "quorvel/network/upstream/upstream_state.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

namespace quorvel::network {

// Asio's view of a shared OpenSSL context: it holds a reference of its own, which it drops.
inline boost::asio::ssl::context shared_ssl_context(SSL_CTX* context) {
  SSL_CTX_up_ref(context);
  return boost::asio::ssl::context(context);
}

struct TlsConnection {
  TlsConnection(const boost::asio::any_io_executor& executor, SSL_CTX* shared)
      : context(shared_ssl_context(shared)), stream(executor, context) {}

  boost::asio::ssl::context context;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

} // namespace quorvel::network
