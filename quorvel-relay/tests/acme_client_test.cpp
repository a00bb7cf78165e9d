/*
 * Exercises an ACME client against a locally run pebble, then against a bare TCP acceptor that
 * takes a connection and stays silent, and last checks the challenge table by itself. In the first
 * test the client and a small HTTP responder share one challenge table, so what the client puts
 * there is what the authority can fetch. The two networked tests drive their coroutines from one
 * io_context on the test's thread. Since io.run() returns only when no work is left, each of them
 * closes a socket or acceptor to let the last coroutine finish.
 */
#include "acme_client.h"

#include "pebble.h"

#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/sys/state_file.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <istream>
#include <optional>
#include <thread>

namespace quorvel::relay::acme {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers the authority's challenge requests with the client's table, as the relay's HTTP
// listener does, one request per connection.
asio::awaitable<base::Result<void>> serve_challenges(tcp::acceptor& acceptor,
                                                     std::shared_ptr<const Challenges> challenges) {
  transport::RelayHttpHandler handler = challenge_handler(challenges);
  for (;;) {
    auto [accepted, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor from outside ends the pending accept with an error. That is the normal
    // way out of this loop, hence the ok result.
    if (accepted) {
      co_return base::ok();
    }
    asio::streambuf head;
    auto [read, size] = co_await asio::async_read_until(socket, head, "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
    if (read) {
      // A peer that hangs up before the blank line costs only its own connection; the loop goes on
      // accepting.
      continue;
    }
    std::istream lines(&head);
    transport::RelayRequest request;
    std::string version;
    // Splits the request line at whitespace: "GET /x HTTP/1.1" gives the method "GET" and the
    // target "/x". The headers stay unread in the buffer.
    lines >> request.method >> request.target >> version;
    std::optional<transport::RelayHttpAnswer> answer = handler(request);
    std::string reply =
        answer ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                             answer->body.size(), answer->body)
               : std::string(
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The write's error is dropped, and the socket closes as it leaves scope at the end of this
    // pass, which keeps the promise of "Connection: close".
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }
}

TEST(AcmeClient, ObtainsACertificateFromTheTestAuthorityAndKeepsItsAccount) {
  if (!testing::Pebble::available()) {
    GTEST_SKIP() << "pebble is not installed";
  }
  base::testing::TempFolder temp;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which pebble is then told. The acceptor listens from
  // here on, so connections can queue before the responder first runs.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  testing::Pebble pebble(temp.path(), acceptor.local_endpoint().port());
  ASSERT_TRUE(pebble.started());

  std::filesystem::create_directories(temp.path() / "certs");
  AcmeConfig config{pebble.directory_url(), "mailto:ops@relay.test", "relay.test",
                    temp.path() / "certs", pebble.roots()};
  auto challenges = std::make_shared<Challenges>();
  asio::thread_pool pool(2);
  auto client = std::make_shared<Client>(config, challenges, pool, base::SystemClock::instance());

  base::spawn(io.get_executor(), "challenges", serve_challenges(acceptor, challenges),
              [](base::Result<void>) {});
  std::optional<base::Result<CertificatePem>> first, second;
  // The coroutine reaches its captures through the closure object, so the lambda has a name and
  // outlives io.run() instead of being a temporary.
  auto orders_task = [&]() -> asio::awaitable<base::Result<void>> {
    first = co_await client->obtain();
    second = co_await client->obtain();
    // Without this the responder would wait in its accept forever and io.run() would not return.
    acceptor.close();
    co_return base::ok();
  };
  base::spawn(io.get_executor(), "orders", orders_task(), [](base::Result<void>) {});
  io.run();

  // The outer optional tells whether the order ran to an end, the inner result whether it
  // succeeded.
  ASSERT_TRUE(first && *first) << (first ? first->error().chain_text() : "not run");
  ASSERT_TRUE(second && *second) << second->error().chain_text();
  // The server takes the chain with its key, and the chain names the relay.
  auto tls = transport::RelayServerTls::from_pem((*first)->chain, (*first)->key);
  ASSERT_TRUE(tls) << tls.error().chain_text();
  auto account = sys::read_file(config.cache / "account.key");
  ASSERT_TRUE(account);
  // Two orders from one client must not share a certificate key.
  EXPECT_NE((*first)->key, (*second)->key);

  ASSERT_TRUE(client->save(**first));
  std::optional<CertificatePem> cached = client->cached();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->chain, (*first)->chain);
  EXPECT_EQ(cached->key, (*first)->key);
}

// The authority takes the connection and answers nothing until the test lets it go.
asio::awaitable<base::Result<void>> hold_one_connection(tcp::acceptor& acceptor,
                                                        std::optional<tcp::socket>& held) {
  auto [accepted, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (!accepted) {
    // Moving the socket out keeps the connection open after this coroutine ends, and filling
    // `held` is the signal the test polls for.
    held = std::move(socket);
  }
  co_return base::ok();
}

asio::awaitable<void> yield_until(const std::function<bool()>& done) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The condition is tested before the first pause, so one that already holds returns at once;
  // otherwise it is tested again about every 5 ms while other coroutines run.
  while (!done()) {
    pause.expires_after(std::chrono::milliseconds(5));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(KeepCertificate, AStopDuringAnExchangeWithTheAuthorityEndsTheTaskQuietly) {
  base::testing::TempFolder temp;
  asio::io_context io;
  asio::thread_pool pool(1);
  tcp::acceptor authority(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The URL points at the silent acceptor, so the client's first exchange hangs after connecting.
  AcmeConfig config{
      fmt::format("https://127.0.0.1:{}/directory", authority.local_endpoint().port()),
      "mailto:ops@relay.test", "relay.test", temp.path(), std::nullopt};
  auto client = std::make_shared<Client>(config, std::make_shared<Challenges>(), pool,
                                         base::SystemClock::instance());
  auto tls = placeholder_tls("relay.test");
  ASSERT_TRUE(tls) << tls.error().chain_text();

  std::optional<tcp::socket> held;
  base::spawn(io.get_executor(), "authority", hold_one_connection(authority, held),
              [](base::Result<void>) {});
  base::StopSource tasks(io.get_executor());
  // Stays empty unless the task completes, which tells a task that never ended from one that ended
  // with an error.
  std::optional<base::Result<void>> ended;
  ::testing::internal::CaptureStderr();
  tasks.spawn("certificate",
              keep_certificate(client, *tls, "relay.test", base::SystemClock::instance()),
              [&ended](base::Result<void> result) { ended = std::move(result); });

  // The stop comes while the client waits for the authority's first answer, which then fails.
  auto stopping = [&tasks]() -> asio::awaitable<base::Result<std::size_t>> {
    co_return co_await tasks.stop(base::SystemClock::instance(), std::chrono::hours(1));
  };
  auto stop_while_asking = [&]() -> asio::awaitable<base::Result<void>> {
    const std::function<bool()> asked = [&held] {
      return held.has_value();
    };
    co_await yield_until(asked);
    auto executor = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so that this coroutine can go on to close the held socket while
    // the stop is in progress.
    base::spawn(executor, "stop", stopping(), [](base::Result<std::size_t>) {});
    const std::function<bool()> stop_began = [&tasks] {
      return tasks.is_stopping();
    };
    co_await yield_until(stop_began);
    // The stop's signal is on its way to the task before this turn.
    co_await asio::post(executor, asio::use_awaitable);
    // Fails the exchange only after the stop has begun; closed earlier, the client would meet an
    // ordinary connection failure with no stop under way.
    held->close();
    co_return base::ok();
  };
  base::spawn(io.get_executor(), "driver", stop_while_asking(), [](base::Result<void>) {});
  io.run();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(ended.has_value()) << log;
  ASSERT_FALSE(*ended);
  // The task must report the cancellation, not the broken connection that came with it.
  EXPECT_TRUE(ended->error().is(base::ErrorKind::Cancelled)) << ended->error().chain_text();
  EXPECT_EQ(log.find("exception"), std::string::npos) << log;
}

TEST(AcmeChallenges, AnswerOnlyTheirOwnTokens) {
  Challenges challenges;
  challenges.put("tok-1", "tok-1.thumb");
  EXPECT_EQ(challenges.answer("/.well-known/acme-challenge/tok-1"), "tok-1.thumb");
  EXPECT_FALSE(challenges.answer("/.well-known/acme-challenge/tok-2"));
  // The bare token is not enough: the path needs the well-known prefix too.
  EXPECT_FALSE(challenges.answer("/tok-1"));
  challenges.remove("tok-1");
  EXPECT_FALSE(challenges.answer("/.well-known/acme-challenge/tok-1"));
}

} // namespace
} // namespace quorvel::relay::acme
