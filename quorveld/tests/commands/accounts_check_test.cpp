// Passes of the accounts check with a stand-in for the system's logon: new passwords kept only
// once the system takes them, refused versions never tried again until the version changes,
// the report of every account, and the sweep of passwords no longer used.

#include "quorvel/agent/commands/accounts_check.h"

#include "../stop_during_blocking_work.h"

#include "quorvel/agent/trust/run_as_inputs.h"

#include "quorvel/proto/sealed_password.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

proto::RunAsAccount ops_account(std::uint32_t version) {
  return proto::RunAsAccount{
      .name = "ops", .setting = {proto::AccountSetting::Password{".\\ops"}}, .version = version};
}

AccountsTable table_of(std::vector<proto::RunAsAccount> accounts) {
  return proto::RunAsResolution{.decisions = {}, .accounts = std::move(accounts)};
}

class AccountsCheckTest : public ::testing::Test {
protected:
  // The system takes `accepted` for ops; a logon without a password uses the kept one.
  LogonCheck logon() {
    return [this](const fs::path& state, const account::AccountRecord& record,
                  const std::optional<std::string>& password) -> base::Result<std::string> {
      std::optional<std::string> used = password;
      if (password) {
        tried_.push_back(*password);
      } else {
        account::PasswordForAccount kept = account::password_for_account(state, record);
        if (const auto* refusal = std::get_if<account::PasswordRefusal>(&kept)) {
          return base::Error(refusal->text);
        }
        used = std::get<account::KeptPassword>(kept).password;
      }
      if (used != accepted_) {
        return base::Error(std::string(account::PASSWORD_NOT_ACCEPTED));
      }
      return record.account;
    };
  }
  proto::Sealed sealed(std::uint32_t version, std::string password) {
    auto record = proto::seal_run_as_password(machine_, "ops", version, base::as_bytes(password));
    EXPECT_TRUE(record);
    return *record;
  }
  AccountsPass pass(const std::vector<proto::Sealed>& records, const AccountsTable& table,
                    RefusedPasswords refused = {}, std::optional<fs::path> state = std::nullopt) {
    return run_accounts_pass(records, state ? state : std::optional<fs::path>(state_.path()), table,
                             std::move(refused), key_, nullptr, logon(), 1234);
  }

  base::testing::TempFolder state_;
  crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
  proto::EndpointId machine_{key_.public_key()};
  std::string accepted_ = "pw2";
  std::vector<std::string> tried_;
};

TEST_F(AccountsCheckTest, NewPasswordIsKeptOnceTheSystemTakesIt) {
  AccountsPass first = pass({sealed(2, "pw2")}, table_of({ops_account(2)}));
  EXPECT_EQ(tried_, std::vector<std::string>{"pw2"});
  EXPECT_EQ(first.report.time_ms, 1234u);
  ASSERT_EQ(first.report.accounts.size(), 1u);
  EXPECT_EQ(first.report.accounts[0],
            (proto::AccountState{.name = "ops", .version = 2, .problem = std::nullopt}));
  // Kept already: not opened or tried as new again, only logged on for the report.
  AccountsPass second = pass({sealed(2, "pw2")}, table_of({ops_account(2)}), first.refused);
  EXPECT_EQ(tried_.size(), 1u);
  EXPECT_EQ(second.report.accounts[0].problem, std::nullopt);
}

TEST_F(AccountsCheckTest, RefusedVersionIsNotTriedAgainUntilTheVersionChanges) {
  ASSERT_TRUE(account::store_run_as_password(
      state_.path(), {.password = true, .account = ".\\ops", .name = "ops", .version = 1}, "pw1"));
  accepted_ = "pw1";
  AccountsPass first = pass({sealed(2, "wrong")}, table_of({ops_account(2)}));
  EXPECT_EQ(tried_, std::vector<std::string>{"wrong"});
  EXPECT_EQ(first.report.accounts[0].problem,
            "the system did not take the newest password: the system did not accept the password");
  // The working older password stays.
  EXPECT_EQ(account::read_run_as_password(state_.path(), "ops")->password, "pw1");

  AccountsPass again = pass({sealed(2, "wrong")}, table_of({ops_account(2)}), first.refused);
  EXPECT_EQ(tried_.size(), 1u);
  EXPECT_EQ(again.report.accounts[0].problem, first.report.accounts[0].problem);

  accepted_ = "pw3";
  AccountsPass raised = pass({sealed(3, "pw3")}, table_of({ops_account(3)}), again.refused);
  EXPECT_EQ(tried_.back(), "pw3");
  EXPECT_TRUE(raised.refused.empty());
  EXPECT_EQ(raised.report.accounts[0],
            (proto::AccountState{.name = "ops", .version = 3, .problem = std::nullopt}));
}

TEST_F(AccountsCheckTest, ReportsWhatKeepsAccountsFromWorking) {
  ASSERT_TRUE(account::store_run_as_password(
      state_.path(), {.password = true, .account = ".\\ops", .name = "ops", .version = 1}, "pw1"));
  struct Case {
    const char* name;
    std::vector<proto::Sealed> records;
    AccountsTable table;
    bool with_folder;
    proto::Report want;
  };
  const Case cases[] = {
      {"an older record is ignored while the setting wants a newer one",
       {sealed(1, "pw1")},
       table_of({ops_account(2)}),
       true,
       {.accounts = {{.name = "ops",
                      .version = 1,
                      .problem = "this machine waits for the newest password of ops from an "
                                 "admin"}},
        .problem = std::nullopt,
        .time_ms = 1234}},
      {"a setting that cannot be read",
       {},
       AccountsTable(std::string(proto::NEWER_RUN_AS_SETTING)),
       true,
       {.accounts = {},
        .problem = "this machine was told a setting from a newer Quorvel, which this program "
                   "cannot read",
        .time_ms = 1234}},
      {"an agent without a folder",
       {sealed(2, "pw2")},
       table_of({ops_account(2)}),
       false,
       {.accounts = {{.name = "ops", .version = 0, .problem = "the agent has no folder"}},
        .problem = std::nullopt,
        .time_ms = 1234}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountsPass got = c.with_folder ? pass(c.records, c.table)
                                     : run_accounts_pass(c.records, std::nullopt, c.table, {}, key_,
                                                         nullptr, logon(), 1234);
    EXPECT_EQ(got.report, c.want);
  }
  EXPECT_TRUE(tried_.empty());
}

TEST_F(AccountsCheckTest, AccountsNoLongerUsedLoseTheirPasswords) {
  ASSERT_TRUE(account::store_run_as_password(
      state_.path(), {.password = true, .account = ".\\ops", .name = "ops", .version = 1}, "pw1"));
  AccountsPass got = pass({sealed(1, "pw1")}, table_of({}));
  EXPECT_TRUE(got.report.accounts.empty());
  EXPECT_FALSE(got.report.problem);
  EXPECT_TRUE(fs::is_empty(state_.path() / std::string(account::KEPT_PASSWORDS_FOLDER)));
  EXPECT_TRUE(tried_.empty());
}

TEST_F(AccountsCheckTest, AStopDuringAPassEndsTheCheckQuietlyWithoutItsReport) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  base::ManualClock clock;
  auto run_as = std::make_shared<RunAsState>();
  auto reports = std::make_shared<base::WatchValue<std::optional<proto::Report>>>();
  AccountsCheckSetup setup{.state_dir = state_.path(),
                           .run_as = run_as,
                           .device_key = std::make_shared<const crypto::Ed25519SecretKey>(
                               *crypto::Ed25519SecretKey::generate()),
                           .audit = nullptr,
                           .reports = reports,
                           .blocking = &pool,
                           .clock = &clock,
                           .logon = logon()};
  const testing::StoppedTask stopped =
      testing::stop_during_blocking_work(io, pool, 1, run_accounts_check(std::move(setup)));
  testing::expect_a_quiet_stop(stopped);
  EXPECT_EQ(reports->current().version, 0u);
  pool.join();
}

} // namespace
} // namespace quorvel::agent
