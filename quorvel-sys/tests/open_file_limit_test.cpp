#include "quorvel/sys/open_file_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace quorvel::sys {
namespace {

TEST(OpenFileLimit, IsRaisedToTheCeilingTheProcessMayReach) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 2048) {
    GTEST_SKIP() << "no finite ceiling above the default here";
  }
  rlimit lowered = before;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

} // namespace
} // namespace quorvel::sys
