/*
 * Runs a Router on real loopback endpoints that share one io_context, and judges it from the
 * client's side: the text a handler writes on a stream shows which handler got the connection.
 * NamingHandler gives that answer and ends when stopped, while DrainingHandler keeps answering
 * after a stop, which lets the tests stretch a shutdown. ask dials a new connection for its
 * question and ask_on reuses one already held, so a test can tell refused newcomers from
 * connections in service. The tests finish by closing their endpoints and draining the context, to
 * show that no work is left behind.
 */
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using testing::run;

// Answers every stream with its own name, then waits for the connection to end.
class NamingHandler final : public ProtocolHandler {
public:
  explicit NamingHandler(std::string name, bool refuse = false)
      : name_(std::move(name)), refuse_(refuse) {}

  // Runs before accept and decides whether the connection gets that far. A failed handshake skips
  // the refusal and is returned as it is.
  asio::awaitable<base::Result<Connection>> accepting(Incoming incoming) override {
    auto connection = co_await incoming.established();
    // The handshake is awaited first, so there is an established connection whose close can carry
    // the code and text to the client. The returned error then keeps accept from being called,
    // which the first test checks with full->accepted.
    if (connection && refuse_) {
      connection->close(429, "too many connections");
      co_return base::Error("refused for the test");
    }
    co_return connection;
  }

  // The loop has no normal end: it returns an error when accept_bi or a write fails, so the end of
  // a connection also shows up as an error. The coroutine reads name_ through this, so the handler
  // must outlive it.
  asio::awaitable<base::Result<void>> accept(Connection connection) override {
    ++accepted;
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) {
        co_return stream.error();
      }
      auto [e, n] = co_await asio::async_write(*stream, asio::buffer(name_), AS_TUPLE);
      if (e) {
        co_return base::Error(e.message());
      }
      (void)co_await stream->send().finish();
    }
  }

  asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }

  int accepted = 0;
  int shutdowns = 0;

private:
  std::string name_;
  bool refuse_;
};

std::vector<std::string> protocols(std::initializer_list<const char*> ids) {
  return {ids.begin(), ids.end()};
}

// Asks one question on a connection of its own and turns each outcome into text, so that a test
// can compare answers and refusals in a single list.
asio::awaitable<std::string> ask(Endpoint client, Endpoint server, std::string protocol) {
  std::vector<std::string> offered(1, protocol); // no braced list: see endpoint_test.cpp
  auto connection = co_await client.connect(server.id(), server.local_addresses(), offered);
  if (!connection) {
    co_return "refused: " + connection.error().chain_text();
  }
  auto stream = co_await connection->open_bi();
  if (!stream) {
    co_return "no stream: " + stream.error().chain_text();
  }
  (void)co_await stream->send().finish();
  // Longer than the names used here, so the read runs on to the end of the stream. For "handler a"
  // it ends with eof and n = 9, and the resize cuts the 7 unused zero bytes.
  std::string answer(16, '\0');
  auto [e, n] = co_await asio::async_read(*stream, asio::buffer(answer), AS_TUPLE);
  // eof is the normal end of a short answer. With another error the connection itself is asked why
  // it closed, which is how the code 429 of a refusal gets into the text.
  if (e && e != asio::error::eof) {
    auto why = co_await connection->closed();
    co_return why ? "closed: " + why->to_string() : "still open: " + why.error().chain_text();
  }
  answer.resize(n);
  co_return answer;
}

asio::awaitable<std::vector<std::string>> ask_all(Endpoint client, Endpoint server,
                                                  std::vector<std::string> order) {
  std::vector<std::string> answers;
  // One question at a time, so the answers stand in the order asked. The list is a by-value
  // parameter and lives in the coroutine frame, which keeps this reference valid across the
  // co_await.
  for (const std::string& protocol : order) {
    answers.push_back(co_await ask(client, server, protocol));
  }
  co_return answers;
}

// Stops the router while both endpoints are still open, then closes them, and passes on the number
// of connections that outlasted the 2 s grace. The router is a copy, and the test afterwards reads
// live_connections from its own object, so it relies on copies sharing their state.
asio::awaitable<std::size_t> shut(Router router, Endpoint a, Endpoint b) {
  std::size_t abandoned = co_await router.shutdown(std::chrono::milliseconds(2000));
  co_await a.close();
  co_await b.close();
  co_return abandoned;
}

TEST(Router, EachConnectionReachesTheHandlerOfItsProtocolAndShutdownEndsThemAll) {
  asio::io_context io;
  auto server = Endpoint::bind(
      io.get_executor(), *SecretKey::generate(),
      testing::loopback_config(protocols({"quorvel/a/1", "quorvel/b/1", "quorvel/full/1"})));
  auto client =
      Endpoint::bind(io.get_executor(), *SecretKey::generate(), testing::loopback_config({}));
  ASSERT_TRUE(server && client);
  auto a = std::make_shared<NamingHandler>("handler a");
  auto b = std::make_shared<NamingHandler>("handler b");
  auto full = std::make_shared<NamingHandler>("full", true);
  Router router = Router::spawn(io.get_executor(), *server,
                                {{"quorvel/a/1", a}, {"quorvel/b/1", b}, {"quorvel/full/1", full}},
                                base::SystemClock::instance());

  auto answers =
      run(io, ask_all(*client, *server,
                      protocols({"quorvel/a/1", "quorvel/b/1", "quorvel/full/1", "quorvel/a/1"})));
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (std::vector<std::string>{
                          "handler a", "handler b",
                          "closed: closed by the other endpoint: too many connections (code 429)",
                          "handler a"}));
  // handler a was asked for first and last, handler b once, and full refused its connection before
  // accept.
  EXPECT_EQ(a->accepted, 2);
  EXPECT_EQ(b->accepted, 1);
  EXPECT_EQ(full->accepted, 0);
  // The client still holds its connections, so their tasks are running.
  EXPECT_GT(router.live_connections(), 0u);

  auto abandoned = run(io, shut(router, *server, *client));
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(*abandoned, 0u);
  EXPECT_EQ(router.live_connections(), 0u);
  // One call for each handler, not for each connection: handler a served two connections and full
  // served none, yet both count 1.
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  EXPECT_EQ(full->shutdowns, 1);
  EXPECT_TRUE(testing::drain(io));
}

// Serves its connections' streams, as NamingHandler does, to the end of each connection: a
// stop of the router does not cut them short.
class DrainingHandler final : public ProtocolHandler {
public:
  asio::awaitable<base::Result<void>> accept(Connection connection) override {
    // A coroutine awaited with plain use_awaitable takes on the cancellation of the one awaiting
    // it. Binding an empty slot cuts that link, so a cancelled accept does not cancel serve.
    auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    // Still awaited, not detached: accept stays pending until serve returns, so the router sees
    // the connection as in service for that long.
    co_return co_await asio::co_spawn(co_await asio::this_coro::executor,
                                      serve(std::move(connection)), unstoppable);
  }
  // Returns at once without ending a connection. The count also tells the next test that the
  // shutdown has reached the handlers.
  asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
  int shutdowns = 0;

private:
  static asio::awaitable<base::Result<void>> serve(Connection connection) {
    // Lives in this coroutine's frame, and so does its name, until accept returns. Returning the
    // awaitable without co_await would destroy the handler under it.
    NamingHandler naming("draining");
    co_return co_await naming.accept(std::move(connection));
  }
};

// Like ask, but on a connection the caller keeps. A read error is not reported apart: the bytes
// that did arrive are returned, and a comparison with "draining" then fails.
asio::awaitable<std::string> ask_on(Connection connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return "no stream: " + stream.error().chain_text();
  }
  (void)co_await stream->send().finish();
  std::string answer(16, '\0');
  auto [e, n] = co_await asio::async_read(*stream, asio::buffer(answer), AS_TUPLE);
  answer.resize(n);
  co_return answer;
}

// Lets the other coroutines on the io_context run for 20 ms. A polling loop that never suspended
// would block them, and its condition would never change.
asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(AS_TUPLE);
}

// While a shutting-down router gives the connections in service their grace, the endpoint
// refuses new ones during their handshake, so that their clients go elsewhere at once, and
// the connections in service are still answered.
TEST(Router, AShutdownRefusesNewConnectionsAndServesThoseInServiceToTheirEnd) {
  asio::io_context io;
  const std::string protocol = "quorvel/drain/1";
  auto server = Endpoint::bind(io.get_executor(), *SecretKey::generate(),
                               testing::loopback_config(protocols({"quorvel/drain/1"})));
  auto served_client =
      Endpoint::bind(io.get_executor(), *SecretKey::generate(), testing::loopback_config({}));
  auto late_client =
      Endpoint::bind(io.get_executor(), *SecretKey::generate(), testing::loopback_config({}));
  ASSERT_TRUE(server && served_client && late_client);
  auto draining = std::make_shared<DrainingHandler>();
  Router router = Router::spawn(io.get_executor(), *server, {{protocol, draining}},
                                base::SystemClock::instance());

  auto scenario = [&]() -> asio::awaitable<void> {
    std::vector<std::string> offered(1, protocol);
    auto served = co_await served_client->connect(server->id(), server->local_addresses(), offered);
    CO_ASSERT_TRUE(served);
    EXPECT_EQ(co_await ask_on(*served), "draining");

    // Empty for as long as the shutdown is waiting, so it shows both whether the shutdown has
    // returned and with what count.
    std::optional<std::size_t> abandoned;
    // The coroutine uses the captures inside this lambda object, so the object must outlive it.
    // The wait for abandoned further down sees to that.
    auto stopping = [&]() -> asio::awaitable<void> {
      abandoned = co_await router.shutdown(std::chrono::seconds(30));
    };
    // Spawned beside the scenario, because awaiting it here would leave nobody to dial the late
    // client or to close the served connection.
    asio::co_spawn(io.get_executor(), stopping(), asio::detached);
    // Dialling earlier could reach the endpoint before the shutdown took hold and be accepted.
    while (draining->shutdowns == 0) {
      co_await pause();
    }

    auto late = co_await late_client->connect(server->id(), server->local_addresses(), offered);
    EXPECT_FALSE(late);
    if (late) {
      late->close(0, "done");
    } else {
      EXPECT_TRUE(late.error().is(base::ErrorKind::ConnectionRefused)) << late.error().chain_text();
    }
    EXPECT_EQ(co_await ask_on(*served), "draining");
    // The served connection was answered during the shutdown, not after it: the router is still
    // waiting.
    EXPECT_FALSE(abandoned.has_value());

    // Ends the accept_bi loop in serve and with it the last connection, so the shutdown can return
    // without using up its 30 s. A count of 0 confirms that it did not give up on the connection.
    served->close(0, "done");
    while (!abandoned) {
      co_await pause();
    }
    EXPECT_EQ(*abandoned, 0u);
    co_await server->close();
    co_await served_client->close();
    co_await late_client->close();
  };
  ASSERT_TRUE(run(io, scenario()));
  EXPECT_TRUE(testing::drain(io));
}

// A connection that outlives the grace of a shutdown is abandoned, and ends later, when the
// router that served it may be gone: its end is still reported to the router's tasks without
// writing to freed memory (the sanitizer build sees that).
TEST(Router, AConnectionAbandonedAtShutdownEndsAfterTheRouterIsGone) {
  asio::io_context io;
  const std::string protocol = "quorvel/drain/1";
  auto server = Endpoint::bind(io.get_executor(), *SecretKey::generate(),
                               testing::loopback_config(protocols({"quorvel/drain/1"})));
  auto client =
      Endpoint::bind(io.get_executor(), *SecretKey::generate(), testing::loopback_config({}));
  ASSERT_TRUE(server && client);
  auto draining = std::make_shared<DrainingHandler>();
  // Optional, so that the scenario can destroy the router while its connection lives on.
  std::optional<Router> router = Router::spawn(io.get_executor(), *server, {{protocol, draining}},
                                               base::SystemClock::instance());

  auto scenario = [&]() -> asio::awaitable<void> {
    std::vector<std::string> offered(1, protocol);
    auto served = co_await client->connect(server->id(), server->local_addresses(), offered);
    CO_ASSERT_TRUE(served);
    EXPECT_EQ(co_await ask_on(*served), "draining");
    // The client holds the connection open and the handler ignores the stop, so the 50 ms run out
    // and exactly this one connection is counted.
    const std::size_t abandoned = co_await router->shutdown(std::chrono::milliseconds(50));
    EXPECT_EQ(abandoned, 1u);
    // From here the order matters: the connection must still answer with the router gone, and must
    // end after it, not before.
    router.reset();
    EXPECT_EQ(co_await ask_on(*served), "draining");
    served->close(0, "done");
    co_await server->close();
    co_await client->close();
  };
  ASSERT_TRUE(run(io, scenario()));
  EXPECT_TRUE(testing::drain(io));
}

} // namespace
} // namespace quorvel::transport
