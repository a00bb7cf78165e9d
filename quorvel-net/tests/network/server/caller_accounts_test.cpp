/*
 * Checks how the allow list is read and how a caller is then judged. Entries become account
 * numbers or are refused with a text that quotes the entry at fault, and a `CallerAccounts` made
 * of the service user and the allowed numbers sorts a caller into client, allowed or refused.
 */
#include "quorvel/net/network/server/caller_accounts.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(AllowedAccounts, TakesDecimalUserNumbersAndNamesTheFirstOtherEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    // Empty when the entries must be refused, and then `refused` holds the expected text.
    std::optional<std::vector<AccountId>> want;
    std::string refused;
  };
  // The upper edge is 4294967294: the next number, 2^32 - 1, is `(uid_t)-1`, which stands for no
  // user, and 4294967296 no longer fits 32 bits. Accepted numbers keep the order of the entries,
  // and one bad entry refuses the whole list, as "alice" after "1000" shows.
  const Case cases[] = {
      {"none", {}, std::vector<AccountId>{}, ""},
      {"numbers in order",
       {"1000", "0", "4294967294"},
       std::vector<AccountId>{1000, 0, 4294967294u},
       ""},
      {"a name", {"1000", "alice"}, std::nullopt, "\"alice\" is not the ID of an account"},
      {"an account ID of the other platform",
       {"S-1-5-18"},
       std::nullopt,
       "\"S-1-5-18\" is not the ID of an account"},
      {"a sign", {"+1000"}, std::nullopt, "\"+1000\" is not the ID of an account"},
      {"a blank", {" 1000"}, std::nullopt, "\" 1000\" is not the ID of an account"},
      {"empty", {""}, std::nullopt, "\"\" is not the ID of an account"},
      {"the number of no account",
       {"4294967295"},
       std::nullopt,
       "\"4294967295\" is not the ID of an account"},
      {"too large", {"4294967296"}, std::nullopt, "\"4294967296\" is not the ID of an account"},
      {"a quote and a line break are escaped",
       {"a\"b\n"},
       std::nullopt,
       "\"a\\\"b\\n\" is not the ID of an account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_allowed_accounts(c.entries);
    if (c.want) {
      ASSERT_TRUE(parsed) << parsed.error().chain_text();
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), base::ErrorKind::InvalidInput);
      EXPECT_EQ(parsed.error().chain_text(), c.refused);
    }
  }
}

TEST(CallerAccounts, OnlyRootAndTheServiceUserMayBeTheClient) {
  const CallerAccounts accounts{4321, {4322, 4323}};
  EXPECT_EQ(accounts.judge(0), CallerAccess::Client);
  EXPECT_EQ(accounts.judge(4321), CallerAccess::Client);
  EXPECT_EQ(accounts.judge(4322), CallerAccess::Allowed);
  EXPECT_EQ(accounts.judge(4323), CallerAccess::Allowed);
  EXPECT_EQ(accounts.judge(1000), CallerAccess::Refused);
  // With neither a service user nor a list, root is still the client, while 4321 loses the access
  // it had above.
  const CallerAccounts root_only{};
  EXPECT_EQ(root_only.judge(0), CallerAccess::Client);
  EXPECT_EQ(root_only.judge(4321), CallerAccess::Refused);
}

} // namespace
} // namespace quorvel::net
