/*
 * Exercises the run-as functions of the control store against a real database: edits to a
 * network's policy, the reports of its machines and the passwords sealed to them. Each test goes
 * through those functions and then checks the outcome by reading back through them or by querying
 * the tables over db_, which also serves to plant damaged rows and failing writes. RunAsStoreTest
 * sets up two machines and a client device in OFFICE and one machine in HOME, so that a wrong kind
 * of device and a wrong network can each be tried separately.
 */
#include "quorvel/control/run_as/run_as.h"

#include "../network_fixture.h"

#include "quorvel/proto/codec.h"

#include <gtest/gtest.h>

namespace quorvel::control::run_as_test {
namespace {

using proto::AccountSetting;
using proto::RunAsEdit;
using proto::RunAsScope;
using testing::device_id;
using testing::HOME;
using testing::OFFICE;

const proto::EndpointId SQL = device_id(1);
const proto::EndpointId WEB = device_id(2);
const proto::EndpointId LAPTOP = device_id(3);
const proto::EndpointId NAS = device_id(4);
// RunAsStoreTest adds no device for this id; the edits pass it along only as the one who set the
// policy.
const proto::EndpointId ADMIN = device_id(9);

// The setting inside the Account edit is optional: a value adds the account, as here, while
// std::nullopt takes it away.
RunAsEdit add_account(std::string name) {
  return {
      RunAsEdit::Account{std::move(name), AccountSetting{AccountSetting::Password{"CORP\\sql"}}}};
}

// The account sits in an optional within an optional. Taking a use away, as the first test does,
// leaves the outer one empty.
RunAsEdit use_on(const proto::EndpointId& machine, std::string account) {
  return {RunAsEdit::Use{RunAsScope{RunAsScope::Machine{machine}},
                         {},
                         std::optional(std::optional(std::move(account)))}};
}

// The sealed bytes are filler of the wanted length. These tests look at the length, the version
// and equality, and never open a password.
proto::Sealed sealed_to(const proto::EndpointId& machine, std::string account,
                        std::uint32_t version, std::size_t size = 48) {
  return {machine, std::move(account), version, {}, std::vector<std::uint8_t>(size, 0xa5)};
}

class RunAsStoreTest : public testing::NetworkStoreTest {
protected:
  RunAsStoreTest() {
    add_device(SQL, OFFICE, "sql");
    add_device(WEB, OFFICE, "web");
    add_device(LAPTOP, OFFICE, "laptop", "client");
    add_device(NAS, HOME, "nas");
  }

  // Gives each record as account@version, such as "sql@5", in the order the store lists them, so
  // comparing the result checks the order as well.
  std::vector<std::string> sealed_accounts(const proto::EndpointId& machine) {
    base::Result<SealedPasswords> listed =
        list_sealed_passwords(store_, OFFICE, machine, PolicyInListing::LeftOut);
    EXPECT_TRUE(listed.has_value()) << listed.error().chain_text();
    std::vector<std::string> accounts;
    for (const proto::Sealed& record : listed->sealed) {
      accounts.push_back(record.account + "@" + std::to_string(record.version));
    }
    return accounts;
  }
};

TEST_F(RunAsStoreTest, EditsBuildTheStoredPolicyAndTheEmptyPolicyIsNoBytes) {
  base::Result<proto::RunAsPolicy> policy = get_run_as_policy(store_, OFFICE);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(*policy, proto::RunAsPolicy{});

  base::Result<std::string> text = set_run_as_policy(store_, OFFICE, add_account("sql"), ADMIN, 50);
  ASSERT_TRUE(text.has_value()) << text.error().chain_text();
  EXPECT_FALSE(text->empty());
  text = set_run_as_policy(store_, OFFICE, use_on(SQL, "sql"), ADMIN, 60);
  ASSERT_TRUE(text.has_value()) << text.error().chain_text();
  // The machine scope is named by the device's name.
  EXPECT_NE(text->find("sql"), std::string::npos);

  policy = get_run_as_policy(store_, OFFICE);
  ASSERT_TRUE(policy.has_value());
  ASSERT_EQ(policy->accounts.size(), 1u);
  ASSERT_EQ(policy->uses.size(), 1u);
  EXPECT_EQ(policy->uses[0].account, "sql");
  // ADMIN is 32 bytes of 09.
  std::string admin_hex;
  // Two hex digits for each of the 32 bytes give the 64 characters that SQLite's hex() returns for
  // set_by.
  for (int i = 0; i < 32; ++i) {
    admin_hex += "09";
  }
  // The 60 is the time of the second edit, which has taken the place of the 50 written by the
  // first.
  EXPECT_EQ(db_.execAndGet("SELECT hex(set_by) || ' ' || set_ms FROM run_as_policy").getString(),
            admin_hex + " 60");

  // Taking the use and the account away again leaves the empty policy, stored as no bytes.
  ASSERT_TRUE(set_run_as_policy(store_, OFFICE,
                                {RunAsEdit::Use{RunAsScope{RunAsScope::Machine{SQL}}, {}, {}}},
                                ADMIN, 70)
                  .has_value());
  ASSERT_TRUE(
      set_run_as_policy(store_, OFFICE, {RunAsEdit::Account{"sql", std::nullopt}}, ADMIN, 80)
          .has_value());
  // typeof tells an empty blob from the other empty values: an empty text would give "text0", and
  // a NULL would make the whole expression NULL.
  EXPECT_EQ(db_.execAndGet("SELECT typeof(wire) || length(wire) FROM run_as_policy").getString(),
            "blob0");
  EXPECT_EQ(get_run_as_policy(store_, OFFICE).value(), proto::RunAsPolicy{});
}

TEST_F(RunAsStoreTest, PolicyChangesThatCannotApplyChangeNothing) {
  ASSERT_TRUE(set_run_as_policy(store_, OFFICE, add_account("sql"), ADMIN, 50).has_value());
  // Kept as hex so that the check after the loop can compare the stored policy byte for byte.
  const std::string before = db_.execAndGet("SELECT hex(wire) FROM run_as_policy").getString();

  struct Case {
    const char* name;
    const char* network;
    RunAsEdit edit;
    std::string refusal;
  };
  // The first three cases name the account that was just added, so the device is the only thing
  // left to refuse. The last one fails inside the edit itself.
  const Case cases[] = {
      {"a client device", OFFICE, use_on(LAPTOP, "sql"), std::string(proto::NO_MACHINE_OF_NETWORK)},
      {"a machine of another network", OFFICE, use_on(NAS, "sql"),
       std::string(proto::NO_MACHINE_OF_NETWORK)},
      {"an unknown device", OFFICE, use_on(device_id(0x77), "sql"),
       std::string(proto::NO_MACHINE_OF_NETWORK)},
      {"the edit's own refusal",
       OFFICE,
       {RunAsEdit::NewPassword{"nobody"}},
       std::string("there is no account nobody")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> text = set_run_as_policy(store_, c.network, c.edit, ADMIN, 90);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(testing::store_error_of(text.error()), StoreError::invalid(c.refusal));
  }
  // The time is compared along with the bytes: a refused edit that still rewrote the same policy
  // would show 90 here instead of 50.
  EXPECT_EQ(db_.execAndGet("SELECT hex(wire) || set_ms FROM run_as_policy").getString(),
            before + "50");

  // With signed rules even an edit that would apply is refused.
  db_.exec(std::string("INSERT INTO trust VALUES ('") + OFFICE + "', X'00', X'')");
  base::Result<std::string> text = set_run_as_policy(store_, OFFICE, use_on(SQL, "sql"), ADMIN, 95);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(testing::store_error_of(text.error()),
            StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)));
}

TEST_F(RunAsStoreTest, AStoredPolicyThatCannotBeReadStopsWhatReadsIt) {
  // Written past the store functions, as two bytes that do not decode as a policy.
  db_.exec(std::string("INSERT INTO run_as_policy VALUES ('") + OFFICE + "', X'FFFF', NULL, 1)");
  const StoreError unreadable = StoreError::invalid(run_as_unreadable("what is stored"));

  EXPECT_EQ(testing::store_error_of(get_run_as_policy(store_, OFFICE).error()), unreadable);
  // An edit is applied to the policy already stored, so damage there refuses the edit too and is
  // not silently overwritten.
  EXPECT_EQ(testing::store_error_of(
                set_run_as_policy(store_, OFFICE, add_account("sql"), ADMIN, 5).error()),
            unreadable);
  EXPECT_EQ(testing::store_error_of(
                list_run_as_reports(store_, OFFICE, PolicyInListing::Included).error()),
            unreadable);
  EXPECT_EQ(testing::store_error_of(
                list_sealed_passwords(store_, OFFICE, SQL, PolicyInListing::Included).error()),
            unreadable);
  // A listing that leaves the policy out does not read it.
  EXPECT_TRUE(list_run_as_reports(store_, OFFICE, PolicyInListing::LeftOut).has_value());
}

TEST_F(RunAsStoreTest, AFailedWriteNamesThePolicyAndNetworkAboveTheDatabaseFailure) {
  // The trigger fires on the insert itself, so the edit has been accepted by then and only the
  // write fails.
  db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON run_as_policy BEGIN SELECT RAISE(ABORT, 'the "
           "disk gave up'); END");
  base::Result<std::string> set = set_run_as_policy(store_, OFFICE, add_account("sql"), ADMIN, 5);
  ASSERT_FALSE(set.has_value());
  // The chain runs from the outermost context inwards: what was being done, then the store's own
  // error, then the bare database message.
  EXPECT_EQ(set.error().chain(), (std::vector<std::string>{
                                     fmt::format("writing the run-as policy of network {}", OFFICE),
                                     "database: the disk gave up", "the disk gave up"}));
  // The added context does not hide the kind of error: it is still found as a database failure
  // beneath it.
  EXPECT_TRUE(testing::store_error_of(set.error()).is<StoreError::Db>());
}

TEST_F(RunAsStoreTest, ReportsAreKeptAndListedByMachineName) {
  const proto::Report report{{{"sql", 2, std::nullopt}}, std::nullopt, 1000};
  // The result tells whether anything changed: the first report gives true, the identical one
  // false, and the one that differs only in its time gives true again.
  EXPECT_EQ(put_run_as_report(store_, WEB, report), base::Result<bool>(true));
  EXPECT_EQ(put_run_as_report(store_, WEB, report), base::Result<bool>(false));
  proto::Report later = report;
  later.time_ms = 2000;
  EXPECT_EQ(put_run_as_report(store_, WEB, later), base::Result<bool>(true));

  // A damaged stored report counts as none, and is left out of the list.
  ASSERT_TRUE(put_run_as_report(store_, SQL, report).has_value());
  db_.exec("UPDATE run_as_reports SET report = X'05' WHERE device = (SELECT id FROM devices "
           "WHERE name = 'sql')");
  // A report from the other network, which the listing of OFFICE must leave out.
  ASSERT_TRUE(put_run_as_report(store_, NAS, report).has_value());
  ASSERT_TRUE(set_run_as_policy(store_, OFFICE, add_account("sql"), ADMIN, 5).has_value());

  base::Result<proto::RunAsOverview> listed =
      list_run_as_reports(store_, OFFICE, PolicyInListing::Included);
  ASSERT_TRUE(listed.has_value()) << listed.error().chain_text();
  // Three machines have a stored report at this point, but the one of SQL is damaged and NAS
  // belongs to HOME, which leaves WEB with its later report.
  EXPECT_EQ(listed->reports, (std::vector<proto::MachineReport>{{WEB, later}}));
  // The listing carries the policy in encoded form, so the expected value is the stored policy
  // encoded again.
  EXPECT_EQ(listed->policy,
            proto::encode_run_as_policy(get_run_as_policy(store_, OFFICE).value()).value());
  EXPECT_TRUE(list_run_as_reports(store_, OFFICE, PolicyInListing::LeftOut)->policy.empty());

  // This is the very report SQL sent before the damage. It counts as a change because the damaged
  // row is treated as no report, and afterwards SQL is listed again, ahead of WEB.
  EXPECT_EQ(put_run_as_report(store_, SQL, report), base::Result<bool>(true));
  listed = list_run_as_reports(store_, OFFICE, PolicyInListing::LeftOut);
  EXPECT_EQ(listed->reports, (std::vector<proto::MachineReport>{{SQL, report}, {WEB, later}}));
}

TEST_F(RunAsStoreTest, SealedPasswordsOutsideTheLimitsRefuseTheWholeBatch) {
  struct Case {
    const char* name;
    proto::Sealed record;
    // Empty: accepted.
    std::string_view refusal;
  };
  // The limits are tried from both sides: 1088 sealed bytes and a 64-byte name pass, while 1089
  // bytes, 65 bytes and an empty name are refused.
  const Case cases[] = {
      {"1088 sealed bytes", sealed_to(SQL, "a", 1, 1088), ""},
      {"an account name of 64 bytes", sealed_to(SQL, std::string(64, 'b'), 1), ""},
      {"1089 sealed bytes", sealed_to(SQL, "c", 1, 1089), SEALED_PASSWORD_TOO_LONG},
      {"an empty account name", sealed_to(SQL, "", 1), SEALED_PASSWORD_TOO_LONG},
      {"an account name of 65 bytes", sealed_to(SQL, std::string(65, 'd'), 1),
       SEALED_PASSWORD_TOO_LONG},
      {"a client device", sealed_to(LAPTOP, "e", 1), SEALED_TO_NO_MACHINE},
      {"a machine of another network", sealed_to(NAS, "f", 1), SEALED_TO_NO_MACHINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and accepted records stay in it, so each case compares with the
    // count just before it. The good record uses the case's name as its account, which makes it a
    // new row each time.
    const std::int64_t before = count_rows("run_as_sealed");
    // A good record first: the refusal of the second keeps it out too.
    base::Result<void> put =
        put_sealed_passwords(store_, OFFICE, {sealed_to(WEB, c.name, 1), c.record});
    if (c.refusal.empty()) {
      EXPECT_TRUE(put.has_value()) << put.error().chain_text();
      EXPECT_EQ(count_rows("run_as_sealed"), before + 2);
    } else {
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(testing::store_error_of(put.error()), StoreError::invalid(std::string(c.refusal)));
      EXPECT_EQ(count_rows("run_as_sealed"), before);
    }
  }
}

TEST_F(RunAsStoreTest, SealedPasswordsKeepTheNewestVersionAndTheFirstAccounts) {
  ASSERT_TRUE(put_sealed_passwords(store_, OFFICE, {sealed_to(SQL, "sql", 5)}).has_value());
  // An older version is no error: the call succeeds and version 5 simply stays.
  ASSERT_TRUE(put_sealed_passwords(store_, OFFICE, {sealed_to(SQL, "sql", 3)}).has_value());
  EXPECT_EQ(sealed_accounts(SQL), std::vector<std::string>{"sql@5"});

  // The same version with other content, 10 bytes instead of 48, does replace the record; only a
  // lower version is ignored.
  proto::Sealed again = sealed_to(SQL, "sql", 5, 10);
  ASSERT_TRUE(put_sealed_passwords(store_, OFFICE, {again}).has_value());
  base::Result<SealedPasswords> listed =
      list_sealed_passwords(store_, OFFICE, SQL, PolicyInListing::LeftOut);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->sealed, std::vector<proto::Sealed>{again});

  // 65 accounts in one batch: the one that sorts last is gone in the same transaction.
  std::vector<proto::Sealed> many;
  // Counting down puts acct64 in first and acct00 last, so the outcome shows that names decide
  // what is kept, not the order of arrival. The two-digit padding makes the names sort like their
  // numbers.
  for (int i = 64; i >= 0; --i) {
    many.push_back(sealed_to(WEB, fmt::format("acct{:02}", i), 1));
  }
  ASSERT_TRUE(put_sealed_passwords(store_, OFFICE, many).has_value());
  const std::vector<std::string> kept = sealed_accounts(WEB);
  // Of the 65 names acct00 to acct64, the first 64 remain, so acct63 is the last one.
  ASSERT_EQ(kept.size(), MAX_SEALED_PER_MACHINE);
  EXPECT_EQ(kept.front(), "acct00@1");
  EXPECT_EQ(kept.back(), "acct63@1");
  // The other machine keeps its own.
  EXPECT_EQ(sealed_accounts(SQL), std::vector<std::string>{"sql@5"});

  // A record that no longer decodes is left out of the list.
  db_.exec("UPDATE run_as_sealed SET sealed = X'01' WHERE account = 'acct00'");
  EXPECT_EQ(sealed_accounts(WEB).front(), "acct01@1");
}

} // namespace
} // namespace quorvel::control::run_as_test
