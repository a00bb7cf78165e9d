/*
 * Checks that device_name returns the environment variable's value exactly as set, and the
 * computer's name when the variable is unset or holds nothing but white space.
 */
#include "quorvel/mesh/node/device_name.h"

#include "quorvel/sys/computer_name.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

TEST(DeviceName, TheChosenNameUnlessItIsUnsetOrBlank) {
  const std::string computer = sys::computer_name();
  // With an empty computer name, the fallback cases could not be told from a returned blank.
  ASSERT_FALSE(computer.empty());
  struct Case {
    const char* name;
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"unset", nullptr, computer},
      {"empty", "", computer},
      {"blanks, a tab and a no-break space", " \t\u00a0", computer},
      {"kept as set, blanks and all", " Ana's laptop ", " Ana's laptop "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedEnv env(std::string(DEVICE_NAME_VARIABLE).c_str(), c.value);
    EXPECT_EQ(device_name(), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh
