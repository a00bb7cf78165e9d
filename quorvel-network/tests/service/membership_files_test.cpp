// Forgetting a membership: what goes, what stays, and where a key that cannot be deleted
// stops it; and removing an unfinished join.

#include "quorvel/network/service/membership_files.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Gives each test a state folder filled with membership files and settings files, and a service
// state read from it. The temporary folder is itself the state folder. `state_` is declared last
// and so destroyed first, while the context and the pool that its runtime points to still exist.
class MembershipFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // These must exist before `read_service_state` runs, because the first test relies on
    // `trust_https` starting as true. The `x` inside a marker does not matter; its presence is the
    // setting.
    for (const char* name :
         {"device.key", "control.toml", "signed_rules", "network_map", "network_dns", "trust-https",
          "off", "own-names", "subnets", "strict-subnets", "exit", "exit-on"}) {
      std::ofstream(dir() / name) << "x";
    }
    // A folder within a folder, so forgetting passes only if it deletes `block-lists` with its
    // contents.
    fs::create_directories(dir() / "block-lists" / "ads");
    RunOptions options;
    options.state_dir = dir();
    state_ = std::make_unique<ServiceState>(
        read_service_state(options, ServiceRuntime{io_.get_executor(), &pool_}));
    // Set by hand, since the `x` in `control.toml` describes no membership; the tests can then see
    // it change to none.
    state_->membership = mesh::Membership{.control = "c", .network = "office", .name = "den"};
  }

  base::Result<void> forget() {
    // The lambda has a name because its coroutine reads `this` through the closure, which must
    // live until `run` returns.
    auto forgetting = [this]() -> asio::awaitable<base::Result<void>> {
      co_return co_await forget_membership(*state_);
    };
    // `value()` opens only the result of the run; what `forget_membership` itself returned goes on
    // to the test, which expects a failure in one case.
    return transport::testing::run(io_, forgetting()).value();
  }

  fs::path dir() const { return folder_.path(); }

  base::testing::TempFolder folder_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::unique_ptr<ServiceState> state_;
};

TEST_F(MembershipFilesTest, ForgettingTakesTheMembershipAndKeepsThePersonsSettings) {
  // Set first, so that finding no value afterwards shows that forgetting cleared it.
  mesh::set_pq_only_routing(true);
  ASSERT_TRUE(state_->trust_https->current().value);
  ASSERT_TRUE(forget());
  EXPECT_EQ(state_->membership, std::nullopt);
  EXPECT_FALSE(state_->trust_https->current().value);
  EXPECT_EQ(mesh::pq_only_routing(), std::nullopt);
  for (const char* gone : {"device.key", "control.toml", "signed_rules", "network_map",
                           "network_dns", "block-lists", "trust-https"}) {
    EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
  }
  for (const char* kept : {"off", "own-names", "subnets", "strict-subnets", "exit", "exit-on"}) {
    EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
  }
}

TEST_F(MembershipFilesTest, AKeyThatCannotBeDeletedIsTheLastStepAndItsFailure) {
  fs::remove(dir() / "device.key");
  // A folder with something in it cannot be removed as a file, not even by root, whom file
  // permissions would not stop.
  fs::create_directories(dir() / "device.key" / "inside");
  base::Result<void> forgotten = forget();
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(forgotten.error().chain_text().starts_with("deleting the key: "))
      << forgotten.error().chain_text();
  // The failed key deletion undoes and skips nothing else: the membership and the other files are
  // gone, because the key comes last.
  EXPECT_EQ(state_->membership, std::nullopt);
  for (const char* gone : {"control.toml", "signed_rules", "network_map", "block-lists"}) {
    EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
  }
}

TEST(RemoveUnfinishedJoin, RemovesTheFolderWithItsFilesAndAMissingOneIsNoError) {
  base::testing::TempFolder folder;
  EXPECT_TRUE(remove_unfinished_join(folder.path()));
  fs::create_directories(folder.path() / "joining");
  std::ofstream(folder.path() / "joining" / "device.key") << "x";
  EXPECT_TRUE(remove_unfinished_join(folder.path()));
  EXPECT_FALSE(fs::exists(folder.path() / "joining"));
}

} // namespace
} // namespace quorvel::network
