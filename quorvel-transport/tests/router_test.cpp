/*
 * Runs a router and a client endpoint on one io_context and checks which handler serves each
 * protocol. The client coroutines open one connection per requested protocol, open a stream and
 * turn whatever comes back, a name or a failure, into a string the test can compare. On the server
 * side a handler either refuses the connection while it is being established or writes its name on
 * each stream. The handlers' counters are read between the runs of the io_context, first after the
 * questions and again after shutdown.
 */
#include "quorvel/transport/router.h"

#include "quorvel/transport/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/read.hpp>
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

  asio::awaitable<base::Result<Connection>> accepting(Incoming incoming) override {
    auto connection = co_await incoming.established();
    // Closing before returning the error is what gives the client a reason: its answer shows code
    // 429 and this text, not the error returned below.
    if (connection && refuse_) {
      connection->close(429, "too many connections");
      co_return base::Error("refused for the test");
    }
    co_return connection;
  }

  asio::awaitable<base::Result<void>> accept(Connection connection) override {
    // Counted once per connection, before the loop, so further streams on the same connection do
    // not raise it.
    ++accepted;
    for (;;) {
      auto stream = co_await connection.accept_bi();
      // A failed accept_bi is how the loop normally ends, and its error becomes the handler's
      // result.
      if (!stream) {
        co_return stream.error();
      }
      // asio::buffer only refers to name_, so the handler has to outlive the write.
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
  // The iterators point to const char*, which cannot convert to std::string, so the braces select
  // the range constructor and not a two-element list.
  return {ids.begin(), ids.end()};
}

// The endpoints and the protocol are taken by value so that the coroutine frame owns them across
// every suspension.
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
  // Names must be shorter than 16 characters to arrive whole; a longer one would be cut to 16
  // without an error.
  std::string answer(16, '\0');
  auto [e, n] = co_await asio::async_read(*stream, asio::buffer(answer), AS_TUPLE);
  // End of stream is the expected outcome, because the handler finishes its side after the name:
  // "handler a" gives eof with n = 9, and the resize below drops the seven unused zeros. Other
  // errors are explained by the connection's close reason.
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
  for (const std::string& protocol : order) {
    // Each question is awaited before the next starts, which keeps the answers in the order of the
    // request.
    answers.push_back(co_await ask(client, server, protocol));
  }
  co_return answers;
}

asio::awaitable<std::size_t> shut(Router router, Endpoint a, Endpoint b) {
  // The router goes first, while both endpoints are still open, and its count is kept until they
  // have closed.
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
  // Both results are dereferenced below, so the test has to stop here if either bind failed.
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
  EXPECT_EQ(a->accepted, 2);
  EXPECT_EQ(b->accepted, 1);
  // The refusal happened in accepting, so accept never ran for this handler.
  EXPECT_EQ(full->accepted, 0);
  // The client still holds its connections, so their tasks are running.
  EXPECT_GT(router.live_connections(), 0u);

  auto abandoned = run(io, shut(router, *server, *client));
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(*abandoned, 0u);
  EXPECT_EQ(router.live_connections(), 0u);
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  // Shutdown reaches a handler even if it never accepted a connection.
  EXPECT_EQ(full->shutdowns, 1);
  EXPECT_TRUE(testing::drain(io));
}

} // namespace
} // namespace quorvel::transport
