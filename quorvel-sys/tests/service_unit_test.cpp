/*
 * Checks by table how systemd's load and active states become one state name; "inactive" gives
 * "not installed" or "Stopped" depending on the load state, and "reloading" still counts as
 * "Running".
 */
#include "quorvel/sys/service_unit.h"

#include <gtest/gtest.h>

namespace quorvel::sys {
namespace {

TEST(ServiceStateName, FollowsSystemdsStates) {
  struct Case {
    std::string_view load, active, name;
  };
  for (const Case& c :
       {Case{"not-found", "inactive", "not installed"}, Case{"loaded", "active", "Running"},
        Case{"loaded", "reloading", "Running"}, Case{"loaded", "activating", "StartPending"},
        Case{"loaded", "deactivating", "StopPending"}, Case{"loaded", "failed", "Stopped"},
        Case{"loaded", "inactive", "Stopped"}}) {
    EXPECT_EQ(service_state_name(c.load, c.active), c.name) << c.load << " " << c.active;
  }
}

} // namespace
} // namespace quorvel::sys
