/*
 * Checks which offered key lifetimes can be chosen for a key that makes admins and for one that
 * makes members.
 */
#include "quorvel/desktop/people/key_validities.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::desktop::key_validities_test {
namespace {

TEST(KeyValidities, KeysThatMakeAdminsOfferOnlyLabelledChoicesOfOneSecondToSevenDays) {
  // The seconds probe both ends of the admin range: 604800 is 7 * 86400 and stays, 604801 falls
  // out, and 0, which never expires, lies below the least value of 1. The 86400 entry has no label
  // and is dropped for both roles. What remains keeps the offered order.
  const std::vector<OfferedValidity> offered = {
      {3600, "1 hour"},
      {0, "Never expires"},
      {86400, std::nullopt},
      {604800, "7 days"},
      {604801, "a week and a second"},
      {2592000, "30 days"},
      {1, "1 second"},
  };
  const std::vector<ValidityChoice> for_admins = {
      {3600, "1 hour"}, {604800, "7 days"}, {1, "1 second"}};
  EXPECT_EQ(key_validity_choices(offered, proto::MemberRole::Admin), for_admins);
  const std::vector<ValidityChoice> for_members = {
      {3600, "1 hour"},     {0, "Never expires"},
      {604800, "7 days"},   {604801, "a week and a second"},
      {2592000, "30 days"}, {1, "1 second"},
  };
  EXPECT_EQ(key_validity_choices(offered, proto::MemberRole::Member), for_members);
  EXPECT_TRUE(key_validity_choices({}, proto::MemberRole::Admin).empty());
}

} // namespace
} // namespace quorvel::desktop::key_validities_test
