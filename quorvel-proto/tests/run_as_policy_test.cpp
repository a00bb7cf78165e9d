#include "quorvel/proto/run_as_policy.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::proto {
namespace {
using namespace record_fixture;

RunAsAccount password_account(std::string name, std::string windows, std::uint32_t version) {
  return {std::move(name), {AccountSetting::Password{std::move(windows)}}, version};
}

TEST(RunAsPolicyBytes, EmptyPolicyIsNoBytesAndNoBytesIsTheEmptyPolicy) {
  auto bytes = encode_run_as_policy({});
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  auto policy = decode_run_as_policy({});
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, RunAsPolicy{});
}

TEST(RunAsPolicyBytes, WritesTheTwoListsOtherwise) {
  struct Case {
    std::string_view name;
    RunAsPolicy policy;
    std::string want;
  };
  const Case cases[] = {
      {"one account and no uses",
       {{password_account("sql", "CORP\\sql", 1)}, {}},
       "01 0373716c 01 08434f52505c73716c 01 00"},
      {"uses without accounts",
       {{}, {RunAsUse{{RunAsScope::All{}}, {}, std::nullopt}}},
       "00 01 00 00 00"},
      {"a tag use of programs for an account",
       {{}, {RunAsUse{{RunAsScope::Tag{"db"}}, {"sqlcmd"}, "sql"}}},
       "00 01 01 026462 01 0673716c636d64 01 0373716c"},
      {"a machine use",
       {{}, {RunAsUse{{RunAsScope::Machine{counting_id()}}, {}, std::nullopt}}},
       "00 01 02" + std::string(COUNTING_ID_HEX) + " 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_run_as_policy(c.policy);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(base::to_hex(*bytes), base::to_hex(hex(c.want)));
    auto back = decode_run_as_policy(*bytes);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(*back, c.policy);
  }
}

TEST(RunAsPolicyBytes, RefusesBytesThatDoNotDecodeCompletely) {
  const std::string valid = "01 03 73716c 01 08434f52505c73716c 01 00";
  for (const std::string& bytes : {valid + " 00", std::string("01"), std::string("00 00 ff")}) {
    SCOPED_TRACE(bytes);
    auto policy = decode_run_as_policy(hex(bytes));
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message(),
              "a setting from a newer Quorvel, which this program cannot read");
  }
}

TEST(RunAsScope, OrdersAllThenTagsThenMachines) {
  const RunAsScope all{RunAsScope::All{}};
  const RunAsScope tag_a{RunAsScope::Tag{"a"}};
  const RunAsScope tag_b{RunAsScope::Tag{"b"}};
  const RunAsScope machine{RunAsScope::Machine{EndpointId{}}};
  EXPECT_LT(all, tag_a);
  EXPECT_LT(tag_a, tag_b);
  EXPECT_LT(tag_b, machine);
}

TEST(RunAsEdit, WritesTheChoiceAsAnOptionalOfAnOptional) {
  struct Case {
    std::string_view name;
    RunAsEdit edit;
    std::string_view want;
  };
  const RunAsScope all{RunAsScope::All{}};
  const Case cases[] = {
      {"set an account",
       {RunAsEdit::Account{"a", AccountSetting{AccountSetting::NoPassword{"b"}}}},
       "00 0161 01 00 0162"},
      {"remove an account", {RunAsEdit::Account{"a", std::nullopt}}, "00 0161 00"},
      {"new password", {RunAsEdit::NewPassword{"a"}}, "01 0161"},
      {"no own choice", {RunAsEdit::Use{all, {}, std::nullopt}}, "02 00 00 00"},
      {"the agent's own account",
       {RunAsEdit::Use{all, {"p"}, std::optional<std::string>{}}},
       "02 00 01 0170 01 00"},
      {"a named account",
       {RunAsEdit::Use{all, {}, std::optional<std::string>{"a"}}},
       "02 00 00 01 01 0161"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.edit, c.want);
    expect_every_prefix_fails<RunAsEdit>(hex(c.want));
  }
}

TEST(RunAsOverview, CarriesThePolicyBytesAndEachMachinesReport) {
  Sealed sealed{counting_id(), "a", 2, {}, {0x01, 0x02}};
  expect_wire_form(sealed,
                   std::string(COUNTING_ID_HEX) + " 0161 02 " + std::string(64, '0') + " 020102");

  RunAsOverview overview{
      {0x00, 0x00},
      {MachineReport{counting_id(), Report{{AccountState{"a", 1, "p"}}, std::nullopt, 5}}}};
  const std::string want =
      "02 0000 01 " + std::string(COUNTING_ID_HEX) + " 01 0161 01 01 0170 00 05";
  expect_wire_form(overview, want);
  expect_every_prefix_fails<RunAsOverview>(hex(want));
  expect_round_trip(overview);
}

} // namespace
} // namespace quorvel::proto

namespace quorvel::proto {
namespace {
using namespace record_fixture;

RunAsAccount no_password_account(std::string name, std::string windows) {
  return {std::move(name), {AccountSetting::NoPassword{std::move(windows)}}, 0};
}
RunAsScope all_machines() {
  return {RunAsScope::All{}};
}
RunAsScope tag(std::string text) {
  return {RunAsScope::Tag{std::move(text)}};
}

TEST(RunAsChecks, RefuseWithTheirExactTexts) {
  struct Case {
    std::string_view name;
    base::Result<void> got;
    std::string_view want;
  };
  const Case cases[] = {
      {"the label own", check_run_as_label("own"),
       "own cannot name an account: use lower-case letters, digits and dashes"},
      {"a label beginning with a dash", check_run_as_label("-sql"),
       "-sql cannot name an account: use lower-case letters, digits and dashes"},
      {"a label of 41 characters", check_run_as_label(std::string(41, 'a')),
       std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa cannot name an account: use "
                        "lower-case letters, digits and dashes")},
      {"a label with a capital", check_run_as_label("Sql"),
       "Sql cannot name an account: use lower-case letters, digits and dashes"},
      {"an empty label", check_run_as_label(""),
       " cannot name an account: use lower-case letters, digits and dashes"},
      {"an account not in its usual form",
       check_run_as_account_name({AccountSetting::NoPassword{"network service"}}),
       "the account network service is not written in the usual form"},
      {"an account with spaces around it",
       check_run_as_account_name({AccountSetting::NoPassword{" CORP\\sql"}}),
       "the account  CORP\\sql is not written in the usual form"},
      {"an account text's own message passes",
       check_run_as_account_name({AccountSetting::NoPassword{"anna"}}),
       "write .\\anna for a user of the machine itself, or DOMAIN\\anna"},
      {"a built-in account with a password",
       check_run_as_account_name({AccountSetting::Password{"NT AUTHORITY\\NETWORK SERVICE"}}),
       "NT AUTHORITY\\NETWORK SERVICE needs no password: Windows has it"},
      {"a managed service account with a password",
       check_run_as_account_name({AccountSetting::Password{"CORP\\gmsa$"}}),
       "CORP\\gmsa$ needs no password: Windows has it"},
      {"17 programs",
       check_run_as_programs(
           {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"}),
       "a use names at most 16 programs"},
      {"a program in capitals", check_run_as_programs({"SQLCMD"}),
       R"("SQLCMD" is not a program's name, such as sqlcmd or powershell)"},
      {"a program with a path", check_run_as_programs({"bin/sqlcmd"}),
       R"("bin/sqlcmd" is not a program's name, such as sqlcmd or powershell)"},
      {"a program with .exe", check_run_as_programs({"sqlcmd.exe"}),
       R"("sqlcmd.exe" is not a program's name, such as sqlcmd or powershell)"},
      {"a program with white space inside", check_run_as_programs({"sql cmd"}),
       R"("sql cmd" is not a program's name, such as sqlcmd or powershell)"},
      {"an empty program", check_run_as_programs({""}),
       R"("" is not a program's name, such as sqlcmd or powershell)"},
      {"a program of 65 bytes", check_run_as_programs({std::string(65, 'p')}),
       std::string_view(
           "\"ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp\" is not a "
           "program's name, such as sqlcmd or powershell")},
      {"programs not sorted", check_run_as_programs({"ssms", "sqlcmd"}),
       "the programs of a use are sorted, each once"},
      {"a program twice", check_run_as_programs({"ssms", "ssms"}),
       "the programs of a use are sorted, each once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_TRUE(check_run_as_label(std::string(40, 'a')));
  EXPECT_TRUE(check_run_as_label("sql-2"));
  EXPECT_TRUE(
      check_run_as_account_name({AccountSetting::NoPassword{"NT AUTHORITY\\LOCAL SERVICE"}}));
  EXPECT_TRUE(check_run_as_programs({"sqlcmd", "ssms"}));
  EXPECT_TRUE(check_run_as_programs({}));
}

TEST(CheckRunAsPolicy, ReportsTheFirstFailureInItsOrder) {
  RunAsPolicy sixty_five;
  for (int i = 0; i < 65; ++i) {
    sixty_five.accounts.push_back(no_password_account("a" + std::to_string(100 + i), ".\\u"));
  }
  RunAsPolicy limits;
  for (int i = 0; i < 64; ++i) {
    limits.accounts.push_back(no_password_account("a" + std::to_string(100 + i), ".\\u"));
  }
  for (int i = 0; i < 256; ++i) {
    limits.uses.push_back(RunAsUse{tag("t" + std::to_string(1000 + i)), {}, std::nullopt});
  }
  EXPECT_TRUE(check_run_as_policy(limits));

  struct Case {
    std::string_view name;
    RunAsPolicy policy;
    std::string_view want;
  };
  const Case cases[] = {
      {"65 accounts", sixty_five, "too many accounts or uses"},
      {"a bad label before the order",
       {{no_password_account("zz", ".\\u"), no_password_account("OWN", ".\\u")}, {}},
       "OWN cannot name an account: use lower-case letters, digits and dashes"},
      {"a version without a password",
       {{{"a", {AccountSetting::NoPassword{".\\u"}}, 2}}, {}},
       "a has no password, so no password version"},
      {"accounts out of order",
       {{no_password_account("b", ".\\u"), no_password_account("a", ".\\u")}, {}},
       "accounts are sorted by name, each once"},
      {"an account twice",
       {{no_password_account("a", ".\\u"), no_password_account("a", ".\\v")}, {}},
       "accounts are sorted by name, each once"},
      {"a use's programs",
       {{}, {RunAsUse{all_machines(), {"B"}, std::nullopt}}},
       R"("B" is not a program's name, such as sqlcmd or powershell)"},
      {"an empty tag",
       {{}, {RunAsUse{tag(""), {}, std::nullopt}}},
       "a tag of a use is empty or too long"},
      {"a tag of 65 bytes",
       {{}, {RunAsUse{tag(std::string(65, 't')), {}, std::nullopt}}},
       "a tag of a use is empty or too long"},
      {"a use of a missing account",
       {{}, {RunAsUse{all_machines(), {}, "ghost"}}},
       "a use names the account ghost, which does not exist"},
      {"uses out of scope order",
       {{}, {RunAsUse{tag("a"), {}, std::nullopt}, RunAsUse{all_machines(), {}, std::nullopt}}},
       "uses are sorted by scope and programs, each once"},
      {"uses of one scope out of program order",
       {{},
        {RunAsUse{all_machines(), {"b"}, std::nullopt},
         RunAsUse{all_machines(), {"a"}, std::nullopt}}},
       "uses are sorted by scope and programs, each once"},
      {"a use twice",
       {{},
        {RunAsUse{all_machines(), {}, std::nullopt}, RunAsUse{all_machines(), {}, std::nullopt}}},
       "uses are sorted by scope and programs, each once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_run_as_policy(c.policy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

std::string machine_name(const EndpointId&) {
  return "db-1";
}

RunAsPolicy sql_policy() {
  return {{password_account("sql", "CORP\\sql", 1)}, {}};
}

base::Result<RunAsEditResult> apply(const RunAsPolicy& policy, RunAsEdit edit) {
  return apply_run_as_edit(policy, edit, machine_name);
}

RunAsEdit set_account(std::string name, AccountSetting setting) {
  return {RunAsEdit::Account{std::move(name), std::move(setting)}};
}
RunAsEdit use(RunAsScope scope, std::vector<std::string> programs, RunAsChoice choice) {
  return {RunAsEdit::Use{std::move(scope), std::move(programs), std::move(choice)}};
}
const RunAsChoice OWN_ACCOUNT = std::optional<std::string>{};
const RunAsChoice NO_OWN_CHOICE = std::nullopt;

TEST(ApplyRunAsEdit, AddsChangesAndRemovesAccounts) {
  auto added =
      apply(sql_policy(), set_account("backup", {AccountSetting::NoPassword{".\\backup"}}));
  ASSERT_TRUE(added) << added.error().chain_text();
  EXPECT_EQ(added->text, "account backup is .\\backup (no password: this machine only)");
  EXPECT_EQ(added->policy.accounts,
            (std::vector<RunAsAccount>{no_password_account("backup", ".\\backup"),
                                       password_account("sql", "CORP\\sql", 1)}));

  auto password = apply(RunAsPolicy{}, set_account("sql", {AccountSetting::Password{"CORP\\sql"}}));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->policy, sql_policy());
  EXPECT_EQ(password->text, "account sql is CORP\\sql (with a password kept on the machine)");

  auto same = apply(sql_policy(), set_account("sql", {AccountSetting::Password{"CORP\\sql"}}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->policy, sql_policy());

  auto moved = apply(sql_policy(), set_account("sql", {AccountSetting::Password{"CORP\\sql2"}}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->policy.accounts[0].version, 2u);

  auto dropped = apply(sql_policy(), set_account("sql", {AccountSetting::NoPassword{"CORP\\sql"}}));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->policy.accounts[0].version, 0u);

  auto renewed = apply(sql_policy(), {RunAsEdit::NewPassword{"sql"}});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->policy.accounts[0].version, 2u);
  EXPECT_EQ(renewed->text, "account sql has a new password (version 2)");

  RunAsPolicy used = sql_policy();
  used.uses = {RunAsUse{all_machines(), {}, "sql"}};
  auto still_used = apply(used, {RunAsEdit::Account{"sql", std::nullopt}});
  ASSERT_FALSE(still_used);
  EXPECT_EQ(still_used.error().message(), "sql is still used: remove its uses first");

  auto removed = apply(sql_policy(), {RunAsEdit::Account{"sql", std::nullopt}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->policy, RunAsPolicy{});
  EXPECT_EQ(removed->text, "account sql removed");
}

TEST(ApplyRunAsEdit, SetsAndRemovesUses) {
  const RunAsScope machine{RunAsScope::Machine{counting_id()}};
  auto own = apply(sql_policy(), use(machine, {"sqlcmd", "ssms"}, OWN_ACCOUNT));
  ASSERT_TRUE(own) << own.error().chain_text();
  EXPECT_EQ(own->text, "sqlcmd, ssms on db-1 run as the agent's own account");

  auto named = apply(own->policy, use(tag("web"), {}, std::optional<std::string>{"sql"}));
  ASSERT_TRUE(named) << named.error().chain_text();
  EXPECT_EQ(named->text, "commands on tag:web run as sql");
  // Sorted by scope: the tag's use before the machine's.
  ASSERT_EQ(named->policy.uses.size(), 2u);
  EXPECT_EQ(named->policy.uses[0].scope, tag("web"));

  auto replaced = apply(named->policy, use(tag("web"), {}, OWN_ACCOUNT));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->policy.uses.size(), 2u);
  EXPECT_EQ(replaced->policy.uses[0].account, std::nullopt);

  auto cleared = apply(replaced->policy, use(all_machines(), {}, NO_OWN_CHOICE));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "nothing was chosen for commands on all Windows machines");

  auto gone = apply(replaced->policy, use(tag("web"), {}, NO_OWN_CHOICE));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text, "commands on tag:web: no own choice any more");
  EXPECT_EQ(gone->policy.uses.size(), 1u);
}

TEST(ApplyRunAsEdit, RefusesAndLeavesThePolicyAsItWas) {
  struct Case {
    std::string_view name;
    RunAsEdit edit;
    std::string_view want;
  };
  const Case cases[] = {
      {"a bad label", set_account("Sql", {AccountSetting::NoPassword{".\\u"}}),
       "Sql cannot name an account: use lower-case letters, digits and dashes"},
      {"a bad account", set_account("b", {AccountSetting::Password{"NT AUTHORITY\\LOCAL SERVICE"}}),
       "NT AUTHORITY\\LOCAL SERVICE needs no password: Windows has it"},
      {"removing a missing account",
       {RunAsEdit::Account{"ghost", std::nullopt}},
       "there is no account ghost"},
      {"a password for a missing account",
       {RunAsEdit::NewPassword{"ghost"}},
       "there is no account ghost"},
      {"unsorted programs", use(all_machines(), {"ssms", "sqlcmd"}, OWN_ACCOUNT),
       "the programs of a use are sorted, each once"},
      {"a use of a missing account", use(all_machines(), {}, std::optional<std::string>{"ghost"}),
       "there is no account ghost"},
      {"a use that fails the policy check", use(tag(""), {}, OWN_ACCOUNT),
       "a tag of a use is empty or too long"},
  };
  const RunAsPolicy policy = sql_policy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apply(policy, c.edit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(policy, sql_policy());
  }

  RunAsPolicy no_password{{no_password_account("backup", ".\\backup")}, {}};
  auto renewed = apply(no_password, {RunAsEdit::NewPassword{"backup"}});
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "backup logs on without a password");
}

} // namespace
} // namespace quorvel::proto
