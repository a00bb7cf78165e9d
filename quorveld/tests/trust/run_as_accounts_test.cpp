#include "quorvel/agent/trust/run_as_accounts.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/log.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace quorvel::agent {
namespace {

// The encoded setting in which every machine runs commands as `account`.
base::Bytes setting_for(const std::string& account) {
  proto::RunAsPolicy policy;
  policy.accounts.push_back({account, {proto::AccountSetting::NoPassword{".\\" + account}}, 0});
  policy.uses.push_back({{proto::RunAsScope::All{}}, {}, account});
  return proto::encode_run_as_policy(policy).value();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class RunAsAccountsTest : public ::testing::Test {
protected:
  void SetUp() override {
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    base::log::set_filter(*base::log::Filter::parse("error,quorveld::run_as=info"));
    set_trust_run_as_own_id(*trust_, mesh::DeviceKey::generate().value().id());
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    if (!captured_) {
      ::testing::internal::GetCapturedStderr();
    }
    base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  }

  std::uint64_t version() const { return trust_->run_as().changes().current().value; }
  // What was logged since the test began; ends the capture.
  std::string logged() {
    captured_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<Trust> trust_ = new_trust({});
  bool captured_ = false;
};

TEST_F(RunAsAccountsTest, SameDeliveryTwiceChangesNothingTheSecondTime) {
  const proto::WatchRunAs delivery{setting_for("svc"), {}};
  const std::uint64_t start = version();
  EXPECT_TRUE(set_trust_run_as_list(*trust_, delivery, {"web"}));
  EXPECT_EQ(version(), start + 1);
  EXPECT_FALSE(set_trust_run_as_list(*trust_, delivery, {"web"}));
  EXPECT_EQ(version(), start + 1);
  EXPECT_TRUE(set_trust_run_as_list(*trust_, delivery, {"db"}));
  EXPECT_EQ(version(), start + 2);
  const std::string log = logged();
  // The tags give the same table here, so only the first delivery changed it.
  EXPECT_EQ(count_of(log, "the accounts for commands changed"), 1u) << log;
  EXPECT_NE(log.find("accounts=1"), std::string::npos) << log;
}

TEST_F(RunAsAccountsTest, RepeatedRuleAccountsLogOnce) {
  const RuleAccounts rules{setting_for("svc"), {}};
  EXPECT_TRUE(set_trust_rule_accounts(*trust_, rules));
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(set_trust_rule_accounts(*trust_, rules));
  }
  EXPECT_EQ(count_of(logged(), "the accounts for commands changed"), 1u);
}

TEST_F(RunAsAccountsTest, UnreadableSettingWarnsOnceButEveryChangeWakes) {
  const std::uint64_t start = version();
  EXPECT_TRUE(set_trust_run_as_list(*trust_, {{0xFF}, {}}, {}));
  EXPECT_TRUE(set_trust_run_as_list(*trust_, {{0xFE}, {}}, {}));
  EXPECT_EQ(version(), start + 2);
  const std::string log = logged();
  EXPECT_EQ(count_of(log, "the accounts for commands cannot be read: " +
                              std::string(proto::NEWER_RUN_AS_SETTING)),
            1u)
      << log;
  EXPECT_EQ(std::get<std::string>(accounts_for_inputs(trust_->run_as().snapshot())),
            proto::NEWER_RUN_AS_SETTING);
}

TEST_F(RunAsAccountsTest, RulesDecideWhilePresentAndDeliveriesOnlyWake) {
  const base::Bytes svc = setting_for("svc");
  ASSERT_TRUE(set_trust_run_as_list(*trust_, {svc, {}}, {}));
  const std::uint64_t before_rules = version();
  // Rules that give the same table: a change of the inputs, not of the accounts.
  EXPECT_TRUE(set_trust_rule_accounts(*trust_, RuleAccounts{svc, {}}));
  EXPECT_EQ(version(), before_rules + 1);
  // While the rules decide, a new delivery wakes but never changes the table.
  EXPECT_TRUE(set_trust_run_as_list(*trust_, {setting_for("other"), {}}, {}));
  EXPECT_EQ(version(), before_rules + 2);
  const auto table = accounts_for_inputs(trust_->run_as().snapshot());
  ASSERT_TRUE(std::holds_alternative<proto::RunAsResolution>(table));
  EXPECT_EQ(std::get<proto::RunAsResolution>(table).accounts.at(0).name, "svc");
  // Rules gone: the control plane's newer delivery decides again.
  EXPECT_TRUE(set_trust_rule_accounts(*trust_, std::nullopt));
  EXPECT_EQ(std::get<proto::RunAsResolution>(accounts_for_inputs(trust_->run_as().snapshot()))
                .accounts.at(0)
                .name,
            "other");
  const std::string log = logged();
  // The first delivery and the return to the control plane's "other" changed the table.
  EXPECT_EQ(count_of(log, "the accounts for commands changed"), 2u) << log;
}

} // namespace
} // namespace quorvel::agent
