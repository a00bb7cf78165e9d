/*
 * Starts a real relay inside the test process and asks it, through relay_holds_session, whether an
 * endpoint id has a session there. The fixture runs the relay, the holding client and the question
 * on one io_context, which makes progress while the `run` helper drives it. Answers come back in
 * two layers: an empty optional means the coroutine didn't finish, and the Result inside tells a
 * failure from a yes or no.
 */
#include "quorvel/mesh/relays/relay_probe.h"

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// Each test gets its own relay and its own runtime. A holder exists only after `hold` was called,
// so TearDown checks for it.
class RelayHoldsSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto relay = transport::testing::start_test_relay(io_.get_executor(), {});
    ASSERT_TRUE(relay) << relay.error().chain_text();
    relay_.emplace(std::move(*relay));
    // The relay by its address, while the holder below reaches it as "localhost".
    config_.emplace(transport::relay_config(
        transport::RelayUrl::parse(fmt::format("http://127.0.0.1:{}", relay_->url.port()))
            .value()));
    runtime_.executor = io_.get_executor();
    runtime_.blocking = pool_.get_executor();
  }

  // The order matters: the client closes first, then the server's shutdown is driven on io_, which
  // must still be usable, and the pool is joined last. The checks let this run after a SetUp that
  // stopped early.
  void TearDown() override {
    if (holder_) {
      holder_->close();
    }
    if (relay_) {
      transport::testing::run(io_, [](transport::RelayServer& server) -> asio::awaitable<void> {
        (void)co_await server.shutdown();
      }(*relay_->server));
    }
    pool_.join();
  }

  // A session of `key` on the relay, as the control plane's endpoint would hold it.
  void hold(const transport::SecretKey& key) {
    auto client = transport::testing::run(
        io_, transport::RelayClient::connect(io_.get_executor(), relay_->url, key,
                                             relay_->client_config));
    // The outer test must come first, because reading the Result of an empty optional is
    // undefined. The message makes the same distinction and prints "hung" when there is no Result.
    ASSERT_TRUE(client && *client) << (client ? client->error().chain_text() : "hung");
    holder_ = std::move(**client);
  }

  std::optional<base::Result<bool>> holds(const crypto::EndpointId& id) {
    return transport::testing::run(io_, relay_holds_session(*config_, runtime_, id));
  }

  // Declared first and so destroyed last: the relay, the runtime and the client below all work on
  // its executor.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::optional<transport::testing::TestRelay> relay_;
  std::optional<transport::RelayConfig> config_;
  NodeRuntime runtime_;
  std::unique_ptr<transport::RelayClient> holder_;
};

TEST_F(RelayHoldsSessionTest, TheRelaySaysWhetherAnIdHoldsASessionThere) {
  const transport::SecretKey key = transport::SecretKey::generate().value();
  // This key never connects. Its id must give a successful `false`, which shows that the relay
  // answers for the id asked about and not for having some session.
  const transport::SecretKey other = transport::SecretKey::generate().value();
  hold(key);
  const std::optional<base::Result<bool>> present = holds(key.public_id());
  ASSERT_TRUE(present && *present) << (present ? present->error().chain_text() : "hung");
  EXPECT_TRUE(**present);
  const std::optional<base::Result<bool>> absent = holds(other.public_id());
  ASSERT_TRUE(absent && *absent) << (absent ? absent->error().chain_text() : "hung");
  EXPECT_FALSE(**absent);
  // The holder's session is left as it was: asking took nothing over.
  EXPECT_FALSE(holder_->is_closed());
}

TEST_F(RelayHoldsSessionTest, ARelayThatCannotBeReachedIsAFailure) {
  // Nothing listens on port 1.
  transport::RelayConfig nowhere =
      transport::relay_config(transport::RelayUrl::parse("http://127.0.0.1:1").value());
  // The outer optional must be filled and the Result inside must be a failure. An unreachable
  // relay is thus neither a hang nor a "no session" answer.
  const std::optional<base::Result<bool>> asked =
      transport::testing::run(io_, relay_holds_session(nowhere, runtime_, crypto::EndpointId()));
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
}

} // namespace
} // namespace quorvel::mesh
