// DNS over HTTPS against HTTPS servers in the test on loopback, under a test authority: the
// request as the server sees it (ID 0, the host and port in the URL, the two content types),
// one client per server and address, the answers refused for their status, length or content,
// servers that fail the certificate check, and a silent server.

#include "quorvel/network/upstream/upstream_exchange.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "../dns_test_messages.h"
#include "../https_test_server.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<base::IpAddress> addresses(base::Ipv4Address only) {
  return {base::IpAddress(only)};
}

// What the servers in the test answer to every request.
struct Reply {
  std::string status = "200 OK";
  std::string content_type = "application/dns-message";
  // None: the answer to the request's question, with one A record.
  std::optional<std::string> body;
  // Reads the request and never answers.
  bool silent = false;
};

class HttpsExchangeTest : public ::testing::Test {
protected:
  std::optional<std::string> respond(const testing::HttpsTestRequest& request) const {
    if (reply_.silent) {
      return std::nullopt;
    }
    const std::string body = reply_.body.value_or([&] {
      const base::Bytes query(request.body.begin(), request.body.end());
      const base::Bytes bytes =
          testing::answer_to(query, 0, {testing::a_record(base::Ipv4Address{{198, 51, 100, 7}})});
      return std::string(bytes.begin(), bytes.end());
    }());
    return testing::http_response(reply_.status, reply_.content_type, body);
  }

  std::shared_ptr<UpstreamState> state_trusting(bool trusting) {
    return new_upstream_state(authority_.client_settings(trusting), clock_, blocking_);
  }

  proto::DnsServer server(std::string host = "dns.example") const {
    return {proto::DnsServer::Https{std::move(host), "/dns-query", first_.address()}};
  }

  base::Result<base::Bytes> ask(const testing::HttpsTestServer& at, const proto::DnsServer& asked,
                                std::shared_ptr<UpstreamState> state = nullptr) {
    auto answer = transport::testing::run(
        io_, ask_upstream_server(at.address(), state ? state : state_, asked, query_));
    if (!answer) {
      return std::unexpected(base::Error("the exchange did not end"));
    }
    return std::move(*answer);
  }

  base::ManualClock clock_;
  asio::io_context io_;
  // After the loop: its threads are joined before the loop goes, as a request ending there
  // hands its outcome to the loop.
  asio::thread_pool blocking_{2};
  testing::HttpsTestAuthority authority_;
  Reply reply_;
  std::shared_ptr<UpstreamState> state_ = state_trusting(true);
  testing::HttpsTestServer first_{io_, authority_.server_context(), [this](const auto& request) {
                                    return respond(request);
                                  }};
  testing::HttpsTestServer second_{io_, authority_.server_context(), [this](const auto& request) {
                                     return respond(request);
                                   }};
  const base::Bytes query_ = testing::question("www.example.com", ip::DNS_TYPE_A, 0x7777);
};

TEST_F(HttpsExchangeTest, PostsTheQuestionWithIdZeroToTheAddressAndGivesTheAskersIdBack) {
  base::Result<base::Bytes> answer = ask(first_, server());
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ((*answer)[0], 0x77);
  EXPECT_EQ((*answer)[1], 0x77);
  EXPECT_EQ(read_answer_addresses(*answer), addresses({198, 51, 100, 7}));
  ASSERT_EQ(first_.requests.size(), 1u);
  const auto& [head, body] = first_.requests[0];
  EXPECT_TRUE(head.starts_with("POST /dns-query HTTP/1.1\r\n")) << head;
  // dns.example is never looked up: the connection went to the address handed over.
  EXPECT_NE(head.find("\r\nHost: dns.example:" + std::to_string(first_.address().port) + "\r\n"),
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
  ASSERT_TRUE(ask(first_, server()));
  ASSERT_TRUE(ask(first_, server()));
  // The second question took the first one's connection.
  EXPECT_EQ(first_.handshakes, 1);
  EXPECT_EQ(first_.requests.size(), 2u);
  // Asked at another address, the server gets a client of its own there.
  ASSERT_TRUE(ask(second_, server()));
  EXPECT_EQ(second_.handshakes, 1);
  ASSERT_TRUE(ask(first_, server()));
  EXPECT_EQ(first_.handshakes, 2);

  // A failure of a question sent before the client was made leaves the client in place; one
  // of a question sent after drops it.
  const base::Clock::time_point made = clock_.now();
  clock_.advance(1s);
  state_->mark_failed(server(), made - 1s);
  EXPECT_TRUE(state_->has_https_client(server()));
  ASSERT_TRUE(ask(first_, server()));
  EXPECT_EQ(first_.handshakes, 2);
  state_->mark_failed(server(), made);
  EXPECT_FALSE(state_->has_https_client(server()));
  ASSERT_TRUE(ask(first_, server()));
  EXPECT_EQ(first_.handshakes, 3);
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
    reply_ = c.reply;
    base::Result<base::Bytes> answer = ask(first_, server());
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
    bool trusting;
  } cases[] = {
      {"a certificate for another host", "other.example", true},
      {"no certificates to trust", "dns.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Bytes> answer = ask(first_, server(c.host), state_trusting(c.trusting));
    ASSERT_FALSE(answer);
  }
  EXPECT_TRUE(first_.requests.empty());
}

TEST_F(HttpsExchangeTest, ASilentServerFailsAfterFiveSecondsOrAtOnceWhenTheExchangeStops) {
  reply_.silent = true;
  // Stopped: the request ends at the HTTP client's next check, not at its time limit.
  asio::cancellation_signal stop;
  bool stopped = false;
  auto exchange = [](testing::HttpsTestServer& at, std::shared_ptr<UpstreamState> state,
                     proto::DnsServer asked, base::Bytes query) -> asio::awaitable<void> {
    (void)co_await ask_upstream_server(at.address(), std::move(state), std::move(asked),
                                       std::move(query));
  };
  asio::co_spawn(
      io_, exchange(first_, state_, server(), query_),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { stopped = true; }));
  io_.restart();
  while (first_.requests.empty()) {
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
  base::Result<base::Bytes> answer = ask(first_, server());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), base::ErrorKind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 4900ms);
}

} // namespace
} // namespace quorvel::network
