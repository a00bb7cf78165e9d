// The hybrid group reaches the TLS users of the whole process once the provider is loaded:
// Asio's TLS streams negotiate it with a server that offers nothing else (libcurl's, through
// the web component's client, are tried in its tests).

#include "quorvel/crypto/testing/memory_tls.h"

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/init.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::crypto {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// Serves one TLS 1.3 handshake on a loopback port with the hybrid group alone and records the
// group it agreed on.
class HybridOnlyServer {
public:
  HybridOnlyServer() : context_(loaded_first()), acceptor_(io_) {
    auto identity = testing::make_tls_identity();
    EXPECT_TRUE(identity);
    identity_ = std::move(*identity);
    SSL_CTX* native = context_.native_handle();
    EXPECT_EQ(SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(native, testing::NODE_SERVER_GROUPS), 1);
    EXPECT_EQ(SSL_CTX_use_certificate(native, identity_->certificate.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(native, identity_->key.native_handle()), 1);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    thread_ = std::thread([this] { serve_one(); });
  }
  ~HybridOnlyServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The negotiated group's code point once the handshake has ended, else 0.
  int wait_for_group() {
    thread_.join();
    return group_.load();
  }

private:
  // A TLS context made before the provider is loaded never learns the group.
  static asio::ssl::context loaded_first() {
    EXPECT_TRUE(init_crypto());
    return asio::ssl::context(asio::ssl::context::tls_server);
  }

  void serve_one() {
    asio::ssl::stream<tcp::socket> stream(io_, context_);
    boost::system::error_code error;
    acceptor_.accept(stream.lowest_layer(), error);
    if (!error) {
      stream.handshake(asio::ssl::stream_base::server, error);
    }
    if (!error) {
      // In OpenSSL 3.0 a provider's group is reported with a marker bit above its code point.
      group_ = SSL_get_negotiated_group(stream.native_handle()) & 0xffff;
    }
  }

  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::optional<testing::TlsIdentity> identity_;
  std::atomic<int> group_{0};
  std::thread thread_;
};

TEST(TlsLibraries, AsioStreamsNegotiateTheHybridGroup) {
  HybridOnlyServer server;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  ASSERT_EQ(SSL_CTX_set1_groups_list(context.native_handle(), testing::NODE_CLIENT_GROUPS), 1);
  asio::ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code error;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()}, error);
  ASSERT_FALSE(error) << error.message();
  // The test server's key is not checked here; the node pins keys in its own verifier.
  stream.set_verify_mode(asio::ssl::verify_none);
  stream.handshake(asio::ssl::stream_base::client, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(SSL_get_negotiated_group(stream.native_handle()) & 0xffff, X25519MLKEM768_GROUP_ID);
  EXPECT_EQ(server.wait_for_group(), X25519MLKEM768_GROUP_ID);
}

} // namespace
} // namespace quorvel::crypto
