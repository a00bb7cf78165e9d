/*
 * Tests the TLS side of the relay: which PEM input the server refuses, which key exchange groups
 * and certificates a client gets through with, and how a certificate is replaced under a running
 * server. The fixture starts an HTTPS relay on a free loopback port and keeps a shared handle to
 * its TLS settings, so replace() acts on the listening server. connect_to() then makes one client
 * connection with given trust settings, and each test compares which connections succeed.
 */
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using testing::run;

TEST(RelayServerTls, RefusalsSayWhatWasWrong) {
  auto pki = testing::make_test_pki();
  auto other = testing::make_test_pki();
  ASSERT_TRUE(pki && other);
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    RelayTlsError::Kind want;
  };
  // Each row spoils one of the two inputs; in the last row both halves are valid but do not belong
  // together.
  const Case cases[] = {
      {"no certificate", "", pki->key_pem, RelayTlsError::Kind::Certificates},
      {"a key where the chain goes", pki->key_pem, pki->key_pem, RelayTlsError::Kind::Certificates},
      {"no private key", pki->chain_pem, pki->chain_pem, RelayTlsError::Kind::PrivateKey},
      {"the key of another certificate", pki->chain_pem, other->key_pem,
       RelayTlsError::Kind::Mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = RelayServerTls::from_pem(c.chain, c.key);
    ASSERT_FALSE(tls);
    const RelayTlsError* reason = tls.error().reason<RelayTlsError>();
    ASSERT_NE(reason, nullptr) << tls.error().chain_text();
    EXPECT_EQ(reason->kind, c.want);
  }
  // The unspoilt pair of the same PKI loads, so the refusals above come from the spoilt input.
  EXPECT_TRUE(RelayServerTls::from_pem(pki->chain_pem, pki->key_pem));
}

// A relay whose TLS completes a key exchange with the hybrid post-quantum group only, and
// whose certificate is replaced while it runs.
class RelayTls : public ::testing::Test {
protected:
  void SetUp() override {
    auto first = testing::make_test_pki();
    auto second = testing::make_test_pki();
    ASSERT_TRUE(first && second);
    first_ = *first;
    second_ = *second;
    auto tls = RelayServerTls::from_pem(first_.chain_pem, first_.key_pem, "X25519MLKEM768");
    ASSERT_TRUE(tls) << tls.error().chain_text();
    tls_ = *tls;
    RelayServerConfig config;
    config.https_bind = *base::SocketAddress::parse("127.0.0.1:0");
    config.tls = tls_;
    auto server = RelayServer::start(io_.get_executor(), std::move(config));
    ASSERT_TRUE(server) << server.error().chain_text();
    server_ = std::move(*server);
    // The URL can be built only now: the bind to port 0 lets the system pick the port at the
    // start.
    url_ = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}/", server_->https_address()->port));
  }

  void TearDown() override {
    if (server_) {
      run(io_, [](RelayServer& server) -> asio::awaitable<void> {
        (void)co_await server.shutdown();
      }(*server_));
    }
  }

  RelayClientConfig trusting(const testing::TestPki& pki) {
    RelayClientConfig config;
    config.tls = *RelayClientTls::create({}, RelayTrust{pki.root_pem});
    return config;
  }

  // Members are destroyed in reverse order, so the server goes before the io_context it runs on.
  asio::io_context io_;
  testing::TestPki first_;
  testing::TestPki second_;
  std::shared_ptr<RelayServerTls> tls_;
  std::unique_ptr<RelayServer> server_;
  std::optional<RelayUrl> url_;
};

// Returns only the outcome: the client is destroyed with this coroutine, so no session outlasts
// the call. Each call connects as a new device.
asio::awaitable<base::Result<void>> connect_to(RelayUrl url, RelayClientConfig config) {
  auto client = co_await RelayClient::connect(co_await asio::this_coro::executor, url,
                                              *SecretKey::generate(), std::move(config));
  if (!client) {
    co_return client.error();
  }
  co_return base::ok();
}

TEST_F(RelayTls, DevicesOfferTheHybridGroupAndCheckAnAddressInTheCertificate) {
  // The server takes no classic group, so this handshake shows the device offers the hybrid
  // one; the URL names the relay by its address, which the certificate lists.
  auto connected = run(io_, connect_to(*url_, trusting(first_)));
  // The outer value is run's, the inner one connect_to's; both have to be checked.
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected) << connected->error().chain_text();

  RelayClientConfig classic = trusting(first_);
  classic.tls =
      *RelayClientTls::create(KeyExchangeGroups{"", "X25519:P-256"}, RelayTrust{first_.root_pem});
  // The trusted root is the same as above, so only the lack of a common group can end this
  // handshake.
  auto refused = run(io_, connect_to(*url_, classic));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST_F(RelayTls, AReplacedCertificateServesTheNextConnections) {
  ASSERT_TRUE(tls_->replace(second_.chain_pem, second_.key_pem));
  // A client that trusts only the first root must now fail, which shows that the old certificate
  // is no longer served.
  auto old_root = run(io_, connect_to(*url_, trusting(first_)));
  ASSERT_TRUE(old_root);
  EXPECT_FALSE(*old_root);
  auto new_root = run(io_, connect_to(*url_, trusting(second_)));
  ASSERT_TRUE(new_root);
  EXPECT_TRUE(*new_root) << new_root->error().chain_text();

  // A refused replacement keeps the certificate in place.
  EXPECT_FALSE(tls_->replace(first_.chain_pem, second_.key_pem));
  auto still = run(io_, connect_to(*url_, trusting(second_)));
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
}

} // namespace
} // namespace quorvel::transport
