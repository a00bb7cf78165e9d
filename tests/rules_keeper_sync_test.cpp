// A device's keeper of its network's signed rules against a running `quorvel_control run`: the
// device brings its rules current on `quorvel/trust/1`, and its rules sync task follows the
// control plane's rules and notices when the saved rules are removed.

#include "rules_device_fixture.h"

namespace quorvel::control::e2e {
namespace {

class RulesKeeperSyncTest : public RulesDeviceTest {};

TEST_F(RulesKeeperSyncTest, AMachineFollowsTheRulesAndSyncsAgainWhenItsSavedRulesGo) {
  TestDevice* admin = network_with_admin_laptop("follow");
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(join(command({"key", "create", "follow", "--agent"}).value(), device_info("nas")));

  // Before the rules are signed there is nothing to bring current.
  auto unsigned_rules = run(mesh::ensure_rules_current(asker(), 20s));
  ASSERT_TRUE(unsigned_rules) << unsigned_rules.error().chain_text();
  EXPECT_EQ(*unsigned_rules, nullptr);

  const std::uint64_t now = now_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), "follow", admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_TRUE(admin->take_rules(*first, now));
  store_chain("follow", *first);

  auto current = run(mesh::ensure_rules_current(asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  EXPECT_EQ((*current)->newest_number(), 1u);
  EXPECT_TRUE(std::filesystem::exists(saved_rules()));

  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(
      io_, mesh::run_rules_sync_task(asker()),
      asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));

  // A version the admin's device hands in reaches the machine on its watch.
  auto second = admin->sign_next_rules(
      [](mesh::RulesDraft& draft) -> base::Result<void> {
        const std::vector<std::string> added = {"storage"};
        auto tagged = mesh::set_tags_in_draft(draft, "nas", added, {});
        if (!tagged) {
          return std::move(tagged.error());
        }
        return base::ok();
      },
      now_ms());
  ASSERT_TRUE(second) << second.error().chain_text();
  auto given = run(admin->give_rules(*second, now_ms()));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value))
      << (given ? describe(*given) : given.error().chain_text());
  EXPECT_TRUE(until([&] { return newest() == 2u; }));

  // The saved rules go: the next tick sees it, and the next pass fetches them again.
  std::filesystem::remove(saved_rules());
  advance(mesh::SYNC_TICK);
  EXPECT_TRUE(until([&] { return std::filesystem::exists(saved_rules()) && newest() == 2u; }));
  EXPECT_EQ(keeper_->problem_text(), std::nullopt);

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(until([&] { return ended; }));
  EXPECT_FALSE(keeper_->in_step());
}

} // namespace
} // namespace quorvel::control::e2e
