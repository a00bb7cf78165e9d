/*
 * Drives two endpoints from coroutines on app_, which the test's own thread runs, while the
 * endpoints work on the executor of a three-thread pool. The fixture binds a server and a client
 * for each test, and TearDown closes them before it joins the pool. Each scenario is a free
 * coroutine that takes its endpoints by value and is run to its end on app_.
 */
#include "connection_checks.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

// Endpoints whose strands run on a pool of threads, used by an application on a thread of
// its own: every operation crosses threads, so a sanitizer sees any state touched off its
// strand.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace checks;
using testing::run;

class AcrossThreads : public ::testing::Test {
protected:
  Endpoint bind(std::vector<std::string> protocols) {
    auto endpoint = Endpoint::bind(pool_.get_executor(), *SecretKey::generate(),
                                   testing::loopback_config(std::move(protocols)));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static asio::awaitable<void> close_both(Endpoint a, Endpoint b) {
    co_await a.close();
    co_await b.close();
  }

  void TearDown() override {
    run(app_, close_both(server_, client_));
    EXPECT_TRUE(server_.is_closed() && client_.is_closed());
    // join waits for the pool's outstanding work, so the endpoints have to be closed first: an
    // open one could keep it waiting.
    pool_.join();
  }

  // Declared first because the initialisers of server_ and client_ call bind, which uses the
  // pool's executor. Members are destroyed in reverse, so the pool also outlives both.
  asio::thread_pool pool_{3};
  asio::io_context app_;
  Endpoint server_ = bind(protocols_of(TEST_PROTOCOL));
  Endpoint client_ = bind(std::vector<std::string>{});
};

TEST_F(AcrossThreads, StreamsOfEverySizeCrossFromAnotherThread) {
  run(app_, frames_cross(server_, client_));
  run(app_, thousand_streams(server_, client_));
}

asio::awaitable<void> close_datagrams_and_stats(Endpoint server, Endpoint client) {
  auto pair = co_await testing::connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  CO_ASSERT_OK(pair->client.send_datagram(base::as_bytes("across")));
  auto datagram = co_await pair->server.read_datagram();
  CO_ASSERT_OK(datagram);
  EXPECT_EQ(base::as_text(*datagram), "across");
  // Read after the datagram has arrived, so at least one packet must have been counted as sent.
  ConnectionStats stats = co_await pair->client.stats();
  EXPECT_GT(stats.tx_packets, 0u);
  pair->client.close(4033, "gone");
  auto seen = co_await pair->server.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, 4033, "gone"}));
}

TEST_F(AcrossThreads, DatagramsStatisticsAndACloseCrossFromAnotherThread) {
  run(app_, close_datagrams_and_stats(server_, client_));
}

// Expects failure: nobody dials, so accept can return only through the close of the endpoint.
asio::awaitable<void> accept_until_closed(Endpoint server) {
  auto incoming = co_await server.accept();
  CO_ASSERT_TRUE(!incoming);
  EXPECT_EQ(incoming.error().message(), "the endpoint is closed");
}

asio::awaitable<void> close_while_accepting(Endpoint server) {
  auto executor = co_await asio::this_coro::executor;
  testing::spawn(executor, accept_until_closed(server));
  co_await server.close();
  auto closed = co_await server.closed();
  EXPECT_TRUE(closed);
}

TEST_F(AcrossThreads, AnAcceptWaitingOnAnotherThreadEndsWhenTheEndpointCloses) {
  run(app_, close_while_accepting(server_));
  // run returns with close_while_accepting, but the accept it spawned may still be pending on
  // app_. Draining lets its checks run before the test ends.
  EXPECT_TRUE(testing::drain(app_));
}

} // namespace
} // namespace quorvel::transport
