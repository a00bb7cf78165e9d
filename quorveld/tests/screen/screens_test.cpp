#include "quorvel/agent/screen/screens.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::agent {
namespace {

crypto::EndpointId screen_viewer(std::uint8_t n) {
  return crypto::EndpointId(crypto::EndpointId::Array{n});
}

TEST(Screens, OnePeerHoldsAtMostHalfThePermits) {
  Screens screens(std::filesystem::path("/nonexistent/quorveld"));
  std::vector<Screens::Permit> held;
  for (int i = 0; i < 2; ++i) {
    auto permit = screens.try_take(screen_viewer(1));
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(screens.try_take(screen_viewer(1)));
  for (int i = 0; i < 2; ++i) {
    auto permit = screens.try_take(screen_viewer(2));
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  // All four are out: nobody gets one, until one comes back.
  EXPECT_FALSE(screens.try_take(screen_viewer(3)));
  held.erase(held.begin());
  EXPECT_FALSE(screens.try_take(screen_viewer(2)));
  EXPECT_TRUE(screens.try_take(screen_viewer(3)));
  EXPECT_TRUE(screens.try_take(screen_viewer(1)));
}

} // namespace
} // namespace quorvel::agent
