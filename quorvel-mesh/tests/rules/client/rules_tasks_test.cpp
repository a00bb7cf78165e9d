/*
 * Checks when meeting another device starts a comparison of rules and when it is left out. The
 * comparison handed in only notes whom it was started with, so the test counts starts and
 * exchanges no rules. What was already offered is remembered in the keeper that the table hands
 * out, and the interval is measured on the fixture's clock, so both carry over from one meeting to
 * the next.
 */
#include "quorvel/mesh/rules/client/rules_tasks.h"

#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "../../scripted_trust_fixture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

class RulesTasksTest : public testing::ScriptedTrustFixture {
protected:
  // Started comparisons run under tasks_ and hold `this`, so they are stopped here, while the
  // members they write to still exist.
  ~RulesTasksTest() override {
    transport::testing::run(io_, tasks_.stop(clock_, std::chrono::seconds(1)));
  }

  // Meets `other` and says whether a comparison began; a comparison that began has run.
  bool meet(const proto::EndpointId& other) {
    const std::size_t before = compared_.size();
    const bool started = compare_rules_with_device(
        session_, control_, other, pool_, tasks_,
        [this](RulesAsker asker, proto::EndpointId with) -> asio::awaitable<void> {
          compared_.push_back(with);
          EXPECT_EQ(asker.keeper, table_keeper_);
          co_return;
        });
    // Gives the started task turns on the executor until its entry appears. If nothing was
    // started, the loop ends at once.
    auto ran = [&]() -> asio::awaitable<void> {
      while (started && compared_.size() == before) {
        co_await asio::post(asio::use_awaitable);
      }
    };
    transport::testing::run(io_, ran());
    return started;
  }

  void keep_in_table(std::size_t last) {
    auto known = check_first_rules_version(own_versions(1, last));
    ASSERT_TRUE(known) << known.error().chain_text();
    table_keeper_->change_state(
        [&](KeeperState& kept) { kept.known = std::make_shared<const Known>(std::move(*known)); });
  }

  RulesSession session_{node_, std::make_shared<const DeviceKey>(device_key_)};
  ControlPlaneAddress control_{machine_key_.id(), {}};
  // compare_rules_with_device gets no keeper, only the two ids, so rules have to be put into the
  // keeper that the table has for them. The fixture's own keeper_ would not be seen.
  std::shared_ptr<RulesKeeper> table_keeper_ =
      open_rules_keeper(device_key_.id(), machine_key_.id(), pool_);
  base::StopSource tasks_{io_.get_executor()};
  std::vector<proto::EndpointId> compared_;
};

TEST_F(RulesTasksTest, ComparesWithADeviceOncePerNewestVersionAndInterval) {
  const proto::EndpointId other = testing::id_of(5);
  EXPECT_FALSE(meet(other)) << "nothing to compare without rules";

  keep_in_table(2);
  EXPECT_FALSE(meet(device_key_.id())) << "this device itself";
  EXPECT_TRUE(meet(other));
  EXPECT_FALSE(meet(other));
  EXPECT_TRUE(meet(testing::id_of(6)));

  keep_in_table(3);
  EXPECT_TRUE(meet(other)) << "a newer version";
  EXPECT_FALSE(meet(other));
  clock_.advance(RULES_OFFER_INTERVAL);
  EXPECT_TRUE(meet(other)) << "long enough after the last one";

  table_keeper_->end_offer_to(other);
  EXPECT_TRUE(meet(other)) << "after a comparison that failed";
  // One start each for version 2, the second device, version 3, the elapsed interval and the ended
  // offer.
  EXPECT_EQ(compared_.size(), 5u);
}

} // namespace
} // namespace quorvel::mesh
