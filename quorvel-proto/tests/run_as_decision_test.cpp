#include "quorvel/proto/run_as_decision.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::proto {
namespace {
using namespace record_fixture;
using Chosen = RunAsDecision::Chosen;
using Conflict = RunAsDecision::Conflict;

const RunAsScope ALL{RunAsScope::All{}};
RunAsScope tag_scope(std::string text) {
  return {RunAsScope::Tag{std::move(text)}};
}
RunAsScope machine_scope(const EndpointId& id) {
  return {RunAsScope::Machine{id}};
}
RunAsAccount account(std::string name, std::string windows, std::uint32_t version = 1) {
  return {std::move(name), {AccountSetting::Password{std::move(windows)}}, version};
}

RunAsPolicy two_accounts(std::vector<RunAsUse> uses) {
  return {{account("a", "CORP\\a"), account("b", "CORP\\b", 3)}, std::move(uses)};
}

EndpointId other_id() {
  EndpointId::Array bytes{};
  bytes.fill(0xee);
  return EndpointId(bytes);
}

TEST(ResolveRunAs, TheMostSpecificScopeCounts) {
  const RunAsPolicy policy =
      two_accounts({RunAsUse{ALL, {}, "a"}, RunAsUse{tag_scope("web"), {}, "b"}});

  const RunAsResolution web = resolve_run_as(policy, counting_id(), {"web"});
  EXPECT_EQ(web.decisions,
            (std::vector<RunAsDecision>{{std::nullopt, Chosen{"b", tag_scope("web")}}}));
  // The account of the less specific use stays one a peer may ask for.
  EXPECT_EQ(web.accounts,
            (std::vector<RunAsAccount>{account("a", "CORP\\a"), account("b", "CORP\\b", 3)}));

  // The use of a tag the machine does not carry neither decides nor offers its account.
  const RunAsResolution plain = resolve_run_as(policy, counting_id(), {"db"});
  EXPECT_EQ(plain.decisions, (std::vector<RunAsDecision>{{std::nullopt, Chosen{"a", ALL}}}));
  EXPECT_EQ(plain.accounts, std::vector<RunAsAccount>{account("a", "CORP\\a")});

  // The machine's own use counts over the tag's; another machine's use does not apply.
  RunAsPolicy own = policy;
  own.uses.push_back(RunAsUse{machine_scope(other_id()), {}, "a"});
  own.uses.push_back(RunAsUse{machine_scope(counting_id()), {}, std::nullopt});
  EXPECT_EQ(resolve_run_as(own, counting_id(), {"web"}).decisions,
            (std::vector<RunAsDecision>{
                {std::nullopt, Chosen{std::nullopt, machine_scope(counting_id())}}}));
}

TEST(ResolveRunAs, UsesOfOneSpecificityThatDisagreeConflict) {
  const RunAsPolicy policy =
      two_accounts({RunAsUse{tag_scope("sql"), {}, "a"}, RunAsUse{tag_scope("web"), {}, "b"}});
  const RunAsResolution both = resolve_run_as(policy, counting_id(), {"web", "sql"});
  EXPECT_EQ(both.decisions,
            (std::vector<RunAsDecision>{
                {std::nullopt, Conflict{"tag:sql and tag:web choose different accounts"}}}));
  EXPECT_EQ(both.accounts,
            (std::vector<RunAsAccount>{account("a", "CORP\\a"), account("b", "CORP\\b", 3)}));

  // Agreeing uses give the scope of the first of them.
  const RunAsPolicy agree =
      two_accounts({RunAsUse{tag_scope("sql"), {}, "a"}, RunAsUse{tag_scope("web"), {}, "a"}});
  EXPECT_EQ(resolve_run_as(agree, counting_id(), {"web", "sql"}).decisions,
            (std::vector<RunAsDecision>{{std::nullopt, Chosen{"a", tag_scope("sql")}}}));
}

TEST(ResolveRunAs, ProgramsAreDecidedApartFromCommandsInGeneral) {
  const RunAsPolicy policy =
      two_accounts({RunAsUse{ALL, {"sqlcmd"}, "a"}, RunAsUse{ALL, {"sqlcmd", "ssms"}, "a"},
                    RunAsUse{tag_scope("web"), {"ssms"}, "b"}});
  const RunAsResolution got = resolve_run_as(policy, counting_id(), {"web"});
  // No use without programs: commands in general get no decision.
  EXPECT_EQ(got.decisions, (std::vector<RunAsDecision>{{"sqlcmd", Chosen{"a", ALL}},
                                                       {"ssms", Chosen{"b", tag_scope("web")}}}));
  EXPECT_EQ(got.accounts,
            (std::vector<RunAsAccount>{account("a", "CORP\\a"), account("b", "CORP\\b", 3)}));
}

std::string named_db(const EndpointId&) {
  return "db-1";
}

TEST(DescribeRunAs, RowsSayWhereTheChoiceComesFromAndWhatItWaitsFor) {
  const RunAsPolicy policy =
      two_accounts({RunAsUse{ALL, {"sqlcmd"}, "b"}, RunAsUse{tag_scope("sql"), {"psql"}, "a"},
                    RunAsUse{tag_scope("web"), {"psql"}, "b"},
                    RunAsUse{machine_scope(counting_id()), {"ssms"}, std::nullopt}});
  const std::vector<std::string> tags = {"sql", "web"};

  // No report yet.
  EXPECT_EQ(describe_run_as(policy, counting_id(), tags, std::nullopt, named_db),
            (std::vector<RunAsRow>{
                {"the agent's own account", "nothing chosen", std::nullopt, std::nullopt},
                {"b (CORP\\b)", "from all Windows machines", "sqlcmd",
                 "not confirmed: the machine is offline or its agent needs an update"},
                {"nothing", "tag:sql and tag:web choose different accounts", "psql",
                 "tag:sql and tag:web choose different accounts"},
                {"the agent's own account", "from db-1", "ssms", std::nullopt},
            }));

  struct Case {
    std::string_view name;
    Report report;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the account is not in the report", Report{}, "not confirmed yet"},
      {"the account has a problem", Report{{AccountState{"b", 3, "logon failed"}}, std::nullopt, 1},
       "logon failed"},
      {"an older password", Report{{AccountState{"b", 2, std::nullopt}}, std::nullopt, 1},
       "waits for the newest password from an admin"},
      {"the newest password", Report{{AccountState{"b", 3, std::nullopt}}, std::nullopt, 1},
       std::nullopt},
      {"a problem of the whole machine",
       Report{{AccountState{"b", 3, std::nullopt}}, "no password store", 1}, "no password store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = describe_run_as(policy, counting_id(), tags, c.report, named_db);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].password_state, c.want);
  }
  // The machine's own problem stands on every decided row, the agent's own account too.
  const auto rows =
      describe_run_as(policy, counting_id(), tags, Report{{}, "no password store", 1}, named_db);
  EXPECT_EQ(rows[3].password_state, "no password store");
  EXPECT_EQ(rows[0].password_state, std::nullopt);
}

TEST(DescribeRunAs, AnAccountMissingFromThePolicyShowsItsNameAlone) {
  const RunAsPolicy policy{{}, {RunAsUse{ALL, {}, "ghost"}}};
  const auto rows = describe_run_as(policy, counting_id(), {}, Report{}, named_db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].account, "ghost");
  EXPECT_EQ(rows[0].where_from, "from all Windows machines");
}

} // namespace
} // namespace quorvel::proto
