/*
 * Checks that the account id is the process's real user id, as getuid() gives it, in decimal
 * digits.
 */
#include "quorvel/desktop/session/account_identifier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace quorvel::desktop {
namespace {

TEST(CurrentAccountId, IsTheRealUserIdInDecimal) {
  EXPECT_EQ(current_account_id(), std::to_string(::getuid()));
}

} // namespace
} // namespace quorvel::desktop
