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
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.policy);
  }
}

TEST(RunAsPolicyBytes, RefusesBytesThatDoNotDecodeCompletely) {
  const std::string valid = "01 03 73716c 01 08434f52505c73716c 01 00";
  for (const std::string& bytes : {valid + " 00", std::string("01"), std::string("00 00 ff")}) {
    SCOPED_TRACE(bytes);
    auto policy = decode_run_as_policy(hex(bytes));
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error(), "a setting from a newer Quorvel, which this program cannot read");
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
