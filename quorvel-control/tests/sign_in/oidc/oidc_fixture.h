/*
 * Gives each test a provider, a client and matching settings, ready before a derived fixture's
 * constructor runs, so that one can already do discovery through run().
 */
#pragma once
// The identity provider of the test support with a client that trusts its authority, and a
// network's sign-in settings for it.

#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/testing/oidc_provider.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvel::control::testing {

class OidcTest : public ::testing::Test {
protected:
  OidcTest() {
    auto built =
        OidcHttpClient::build(pool_.get_executor(), sys::RootStore::at(provider_.ca_file()));
    EXPECT_TRUE(built) << built.error().chain_text();
    client_ = std::move(*built);
    config_.issuer = provider_.issuer();
    config_.client_id = std::string(OIDC_CLIENT_ID);
  }

  // Drives io_ on the calling thread until the task ends, which turns a coroutine into a plain
  // call.
  template <class T> T run(boost::asio::awaitable<T> task) {
    std::optional<T> done = transport::testing::run(io_, std::move(task));
    EXPECT_TRUE(done);
    return std::move(*done);
  }

  // The order matters: provider_ is built from the folder's path, and as members are destroyed in
  // reverse, the folder outlives it. Likewise client_ goes before the pool it runs on.
  base::testing::TempFolder folder_;
  OidcProvider provider_{folder_.path()};
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<const OidcHttpClient> client_;
  SsoConfig config_;
};

} // namespace quorvel::control::testing
