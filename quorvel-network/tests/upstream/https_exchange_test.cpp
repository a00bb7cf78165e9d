// DNS over HTTPS against HTTPS servers in the test on loopback, under a test authority: the
// request as the server sees it (ID 0, the host and port in the URL, the two content types),
// one client per server and address, the answers refused for their status, length or content,
// servers that fail the certificate check, and a silent server.

#include "quorvel/network/upstream/upstream_exchange.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "../dns_test_messages.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/certificates.h"
#include "quorvel/crypto/tls_client_context.h"
#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

std::vector<base::IpAddress> addresses(base::Ipv4Address only) {
  return {base::IpAddress(only)};
}

// What a server in the test answers to every request.
struct Reply {
  std::string status = "200 OK";
  std::string content_type = "application/dns-message";
  // None: the answer to the request's question, with one A record.
  std::optional<std::string> body;
  // Reads the request and never answers.
  bool silent = false;
};

// An HTTPS server on loopback that keeps its connections open between requests.
class DohServer {
public:
  DohServer(asio::io_context& io, SSL_CTX* context) : io_(io), context_(context) {
    asio::co_spawn(io_, accept(), asio::detached);
  }

  base::SocketAddress address() const {
    return {base::Ipv4Address{{127, 0, 0, 1}}, acceptor_.local_endpoint().port()};
  }

  Reply reply;
  int handshakes = 0;
  // Each request's head and body, as received.
  std::vector<std::pair<std::string, std::string>> requests;

private:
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
      auto [error, head_end] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                               "\r\n\r\n", as_tuple);
      if (error) {
        co_return;
      }
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end);
      const std::size_t length_at = head.find("Content-Length: ");
      const std::size_t length =
          length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      if (buffer.size() < length) {
        std::string rest(length - buffer.size(), '\0');
        co_await asio::async_read(stream, asio::buffer(rest), as_tuple);
        buffer += rest;
      }
      std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      requests.emplace_back(head, body);
      if (reply.silent) {
        asio::steady_timer forever(io_, 1h);
        co_await forever.async_wait(as_tuple);
        co_return;
      }
      std::string answer = reply.body.value_or([&] {
        const base::Bytes query(body.begin(), body.end());
        const base::Bytes bytes =
            testing::answer_to(query, 0, {testing::a_record(base::Ipv4Address{{198, 51, 100, 7}})});
        return std::string(bytes.begin(), bytes.end());
      }());
      const std::string response =
          "HTTP/1.1 " + reply.status + "\r\nContent-Type: " + reply.content_type +
          "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
      if (auto [error, n] = co_await asio::async_write(stream, asio::buffer(response), as_tuple);
          error) {
        co_return;
      }
    }
  }

  asio::io_context& io_;
  SSL_CTX* context_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
};

class HttpsExchangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init_crypto());
    auto certified = std::make_shared<crypto::CertifiedKey>();
    certified->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    crypto::testing::CertificateSpec spec;
    spec.dns_names = {"dns.example"};
    certified->chain.push_back(crypto::testing::make_x509(
        spec, certified->key.get(), authority_.key.get(), authority_.cert.get()));
    auto server = crypto::make_tls_server_context(
        {.groups = mesh::UPSTREAM_TLS_GROUPS, .alpn = "http/1.1", .certificate = [certified] {
           return std::shared_ptr<const crypto::CertifiedKey>(certified);
         }});
    ASSERT_TRUE(server) << server.error().chain_text();
    server_context_ = std::move(*server);
    state_ = state_trusting({authority_.der});
    first_.emplace(io_, server_context_.get());
    second_.emplace(io_, server_context_.get());
  }

  std::shared_ptr<UpstreamState> state_trusting(std::vector<base::Bytes> roots) {
    auto client = crypto::make_tls_client_context({mesh::UPSTREAM_TLS_GROUPS, std::move(roots)});
    EXPECT_TRUE(client) << client.error().chain_text();
    return new_upstream_state(
        std::make_shared<const mesh::UpstreamTls>(mesh::UpstreamTls{std::move(*client), false}),
        clock_, blocking_);
  }

  proto::DnsServer server(std::string host = "dns.example") const {
    return {proto::DnsServer::Https{std::move(host), "/dns-query", first_->address()}};
  }

  base::Result<base::Bytes> ask(const DohServer& at, const proto::DnsServer& asked,
                                std::shared_ptr<UpstreamState> state = nullptr) {
    auto answer = transport::testing::run(
        io_, ask_upstream_server(at.address(), state ? state : state_, asked, query_));
    if (!answer) {
      return std::unexpected(base::Error("the exchange did not end"));
    }
    return std::move(*answer);
  }

  base::ManualClock clock_;
  asio::thread_pool blocking_{2};
  asio::io_context io_;
  crypto::testing::TestAuthority authority_ = crypto::testing::TestAuthority::make(
      {.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                       crypto::testing::basic_constraints(true, std::nullopt)}}});
  crypto::SslCtxPtr server_context_;
  std::shared_ptr<UpstreamState> state_;
  std::optional<DohServer> first_;
  std::optional<DohServer> second_;
  const base::Bytes query_ = testing::question("www.example.com", ip::DNS_TYPE_A, 0x7777);
};

TEST_F(HttpsExchangeTest, PostsTheQuestionWithIdZeroToTheAddressAndGivesTheAskersIdBack) {
  base::Result<base::Bytes> answer = ask(*first_, server());
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ((*answer)[0], 0x77);
  EXPECT_EQ((*answer)[1], 0x77);
  EXPECT_EQ(read_answer_addresses(*answer), addresses({198, 51, 100, 7}));
  ASSERT_EQ(first_->requests.size(), 1u);
  const auto& [head, body] = first_->requests[0];
  EXPECT_TRUE(head.starts_with("POST /dns-query HTTP/1.1\r\n")) << head;
  // dns.example is never looked up: the connection went to the address handed over.
  EXPECT_NE(head.find("\r\nHost: dns.example:" + std::to_string(first_->address().port) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\ncontent-type: application/dns-message\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\naccept: application/dns-message\r\n"), std::string::npos) << head;
  base::Bytes sent(body.begin(), body.end());
  ASSERT_EQ(sent.size(), query_.size());
  EXPECT_EQ(sent[0], 0);
  EXPECT_EQ(sent[1], 0);
  EXPECT_TRUE(std::equal(sent.begin() + 2, sent.end(), query_.begin() + 2));
}

TEST_F(HttpsExchangeTest, KeepsOneClientPerServerAndAddress) {
  ASSERT_TRUE(ask(*first_, server()));
  ASSERT_TRUE(ask(*first_, server()));
  // The second question took the first one's connection.
  EXPECT_EQ(first_->handshakes, 1);
  EXPECT_EQ(first_->requests.size(), 2u);
  // Asked at another address, the server gets a client of its own there.
  ASSERT_TRUE(ask(*second_, server()));
  EXPECT_EQ(second_->handshakes, 1);
  ASSERT_TRUE(ask(*first_, server()));
  EXPECT_EQ(first_->handshakes, 2);

  // A failure of a question sent before the client was made leaves the client in place; one
  // of a question sent after drops it.
  const base::Clock::time_point made = clock_.now();
  clock_.advance(1s);
  state_->mark_failed(server(), made - 1s);
  EXPECT_TRUE(state_->has_https_client(server()));
  ASSERT_TRUE(ask(*first_, server()));
  EXPECT_EQ(first_->handshakes, 2);
  state_->mark_failed(server(), made);
  EXPECT_FALSE(state_->has_https_client(server()));
  ASSERT_TRUE(ask(*first_, server()));
  EXPECT_EQ(first_->handshakes, 3);
  state_->clear_caches();
  EXPECT_FALSE(state_->has_https_client(server()));
}

TEST_F(HttpsExchangeTest, RefusesAnswersForTheirStatusLengthOrContent) {
  const base::Bytes good = [&] {
    base::Bytes zero_id = query_;
    zero_id[0] = zero_id[1] = 0;
    return testing::answer_to(zero_id, 0, {testing::a_record(base::Ipv4Address{{192, 0, 2, 1}})});
  }();
  const base::Bytes other =
      testing::answer_to(testing::question("other.example", ip::DNS_TYPE_A, 0), 0,
                         {testing::a_record(base::Ipv4Address{{192, 0, 2, 1}})});
  const struct {
    const char* name;
    Reply reply;
    // Empty: accepted.
    std::string error;
  } cases[] = {
      {"404 with a good answer",
       {"404 Not Found", "application/dns-message", std::string(good.begin(), good.end())},
       "the server sends 404 Not Found instead"},
      {"500",
       {"500 Internal Server Error", "text/plain", "broken"},
       "the server sends 500 Internal Server Error instead"},
      {"200 as text", {"200 OK", "text/plain", std::string(good.begin(), good.end())}, ""},
      {"another question",
       {"200 OK", "application/dns-message", std::string(other.begin(), other.end())},
       "the server answers something else"},
      {"empty", {"200 OK", "application/dns-message", ""}, "the server answers something else"},
      // The limit is checked before the comparison.
      {"65535 bytes",
       {"200 OK", "application/dns-message", std::string(65535, 'x')},
       "the server answers something else"},
      {"65536 bytes",
       {"200 OK", "application/dns-message", std::string(65536, 'x')},
       "more than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first_->reply = c.reply;
    base::Result<base::Bytes> answer = ask(*first_, server());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().chain_text();
      EXPECT_EQ(read_answer_addresses(*answer), addresses({192, 0, 2, 1}));
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
  }
  // Failed requests keep the client and its connection.
  EXPECT_TRUE(state_->has_https_client(server()));
}

TEST_F(HttpsExchangeTest, RefusesServersThatFailTheCertificateCheck) {
  const struct {
    const char* name;
    std::string host;
    std::vector<base::Bytes> roots;
  } cases[] = {
      {"a certificate for another host", "other.example", {authority_.der}},
      {"no certificates to trust", "dns.example", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Bytes> answer = ask(*first_, server(c.host), state_trusting(c.roots));
    ASSERT_FALSE(answer);
  }
  EXPECT_TRUE(first_->requests.empty());
}

TEST_F(HttpsExchangeTest, ASilentServerFailsAfterFiveSecondsOrAtOnceWhenTheExchangeStops) {
  first_->reply.silent = true;
  // Stopped: the request ends at the HTTP client's next check, not at its time limit.
  asio::cancellation_signal stop;
  bool stopped = false;
  auto exchange = [](DohServer& at, std::shared_ptr<UpstreamState> state, proto::DnsServer asked,
                     base::Bytes query) -> asio::awaitable<void> {
    (void)co_await ask_upstream_server(at.address(), std::move(state), std::move(asked),
                                       std::move(query));
  };
  asio::co_spawn(
      io_, exchange(*first_, state_, server(), query_),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { stopped = true; }));
  io_.restart();
  while (first_->requests.empty()) {
    io_.run_one_for(100ms);
  }
  const auto stop_at = std::chrono::steady_clock::now();
  stop.emit(asio::cancellation_type::terminal);
  while (!stopped && std::chrono::steady_clock::now() - stop_at < 10s) {
    io_.run_one_for(100ms);
  }
  ASSERT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 3s);

  const auto asked_at = std::chrono::steady_clock::now();
  base::Result<base::Bytes> answer = ask(*first_, server());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), base::ErrorKind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 4900ms);
}

} // namespace
} // namespace quorvel::network
