// DNS over TLS against a server in the test on loopback, under a test authority: the pooled
// connection reused within 8 s and replaced after, a pooled connection that the server closed,
// a server whose certificate names another host, and the pool's limit of 4.

#include "quorvel/network/upstream/upstream_exchange.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "upstream/tls_connection.h"

#include "../dns_test_messages.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/certificates.h"
#include "quorvel/crypto/tls_client_context.h"
#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Server and exchange run as coroutines on one io_context, driven by the test's own thread inside
// ask(), so they take turns and share plain counters without locks. SetUp builds both TLS contexts
// from one test authority and queues the accept loop, which first runs when a test asks something.
// The tests then judge the pool from outside, by the server's handshake count and the idle count
// in the upstream state. The pool's ages follow a manual clock, so a test moves time by hand.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

class TlsExchangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init_crypto());
    // The certificate callback below captures this pointer by value, so the key and chain live on
    // after SetUp returns.
    auto certified = std::make_shared<crypto::CertifiedKey>();
    certified->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    crypto::testing::CertificateSpec spec;
    spec.dns_names = {"dns.example"};
    certified->chain.push_back(crypto::testing::make_x509(
        spec, certified->key.get(), authority_.key.get(), authority_.cert.get()));
    auto server = crypto::make_tls_server_context(
        {.groups = mesh::UPSTREAM_TLS_GROUPS, .alpn = "dot", .certificate = [certified] {
           return std::shared_ptr<const crypto::CertifiedKey>(certified);
         }});
    ASSERT_TRUE(server) << server.error().chain_text();
    server_context_ = std::move(*server);
    // The authority's certificate is the one handed over as trusted, so the server's chain must
    // end there to be accepted.
    auto client = crypto::make_tls_client_context(
        {mesh::UPSTREAM_TLS_GROUPS, std::vector<base::Bytes>{authority_.der}});
    ASSERT_TRUE(client) << client.error().chain_text();
    state_ = new_upstream_state(
        std::make_shared<const mesh::UpstreamTls>(mesh::UpstreamTls{std::move(*client), false}),
        clock_, blocking_);
    asio::co_spawn(io_, accept(), asio::detached);
  }

  // Each socket gets a coroutine of its own, so a connection sitting idle in the client's pool
  // does not hold up the next handshake.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(as_tuple);
      if (error) {
        co_return;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    // Declared before the stream that uses it, and kept in the same coroutine frame, so it is
    // destroyed after the stream.
    asio::ssl::context context = shared_ssl_context(server_context_.get());
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context);
    if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
        error) {
      co_return;
    }
    // Counted per connection, not per question: a reused connection adds nothing here, which is
    // what the tests rely on.
    ++handshakes_;
    for (;;) {
      std::array<std::uint8_t, 2> length{};
      if (auto [error, n] = co_await asio::async_read(stream, asio::buffer(length), as_tuple);
          error) {
        co_return;
      }
      // Over TLS each DNS message follows its length in two bytes, high byte first: 0x01 0x2c
      // gives 1 << 8 | 44 = 300.
      base::Bytes query(static_cast<std::size_t>(length[0] << 8 | length[1]));
      co_await asio::async_read(stream, asio::buffer(query), as_tuple);
      const base::Bytes reply =
          testing::answer_to(query, 0, {testing::a_record(base::Ipv4Address{{198, 51, 100, 7}})});
      base::Bytes framed = {static_cast<std::uint8_t>(reply.size() >> 8),
                            static_cast<std::uint8_t>(reply.size())};
      framed.insert(framed.end(), reply.begin(), reply.end());
      co_await asio::async_write(stream, asio::buffer(framed), as_tuple);
      // Returning destroys the stream and closes the socket, right after an answer that lets the
      // client regard the connection as reusable.
      if (close_after_answer_) {
        co_return;
      }
    }
  }

  proto::DnsServer server(std::string host = "dns.example") const {
    return {proto::DnsServer::Tls{std::move(host), address()}};
  }
  base::SocketAddress address() const {
    return {base::Ipv4Address{{127, 0, 0, 1}}, acceptor_.local_endpoint().port()};
  }

  // Runs the loop until the exchange ends. An exchange that gives no outcome becomes an error too,
  // so a test checks a single Result.
  base::Result<base::Bytes> ask(const proto::DnsServer& asked) {
    auto answer =
        transport::testing::run(io_, ask_upstream_server(address(), state_, asked, query_));
    if (!answer) {
      return std::unexpected(base::Error("the exchange did not end"));
    }
    return std::move(*answer);
  }

  base::ManualClock clock_;
  asio::thread_pool blocking_{1};
  asio::io_context io_;
  crypto::testing::TestAuthority authority_ = crypto::testing::TestAuthority::make(
      {.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                       crypto::testing::basic_constraints(true, std::nullopt)}}});
  crypto::SslCtxPtr server_context_;
  // Port 0 lets the system choose, so address() has to read the real port back from the acceptor.
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::shared_ptr<UpstreamState> state_;
  const base::Bytes query_ = testing::question("www.example.com", ip::DNS_TYPE_A, 0x7777);
  int handshakes_ = 0;
  bool close_after_answer_ = false;
};

TEST_F(TlsExchangeTest, ReusesAConnectionWithinEightSecondsAndMakesANewOneAfter) {
  base::Result<base::Bytes> first = ask(server());
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ((*first)[0], 0x77);
  EXPECT_EQ(state_->idle_tls_count(server()), 1u);
  clock_.advance(7900ms);
  // 7.9 s after the first answer the connection is still young enough, so the handshake count
  // stays at 1.
  ASSERT_TRUE(ask(server()));
  EXPECT_EQ(handshakes_, 1);
  // The clock now stands at 15.9 s: 8 s since the last use and more since the handshake, so the
  // connection is too old counted either way.
  clock_.advance(8s);
  ASSERT_TRUE(ask(server()));
  EXPECT_EQ(handshakes_, 2);
}

TEST_F(TlsExchangeTest, APooledConnectionTheServerClosedIsReplacedSilently) {
  close_after_answer_ = true;
  ASSERT_TRUE(ask(server()));
  // The clock has not moved since the first question, so the second handshake comes from the
  // closed connection and not from its age.
  base::Result<base::Bytes> again = ask(server());
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(handshakes_, 2);
}

TEST_F(TlsExchangeTest, RefusesAServerWhoseCertificateNamesAnotherHost) {
  // The connection still goes to the same loopback address; only the name checked against the
  // certificate differs.
  base::Result<base::Bytes> answer = ask(server("other.example"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(state_->idle_tls_count(server("other.example")), 0u);
}

TEST_F(TlsExchangeTest, KeepsAtMostFourIdleConnectionsPerServer) {
  for (int i = 0; i < 5; ++i) {
    // These connections are never opened, as the pool only has to count them: of five given back,
    // four stay.
    state_->give_back_tls(server(), std::make_unique<TlsConnection>(io_.get_executor(),
                                                                    state_->tls()->context.get()));
  }
  EXPECT_EQ(state_->idle_tls_count(server()), 4u);
  // A failure at the present time also empties the server's pool, so that no later question takes
  // a connection from before it.
  state_->mark_failed(server(), clock_.now());
  EXPECT_EQ(state_->idle_tls_count(server()), 0u);
}

} // namespace
} // namespace quorvel::network
