/*
 * Fills an AccountPlaces made with three shared places until it refuses, and checks that takes
 * marked as kept still succeed then. The vector owns each place taken, so erasing or clearing it
 * is what gives places back.
 */
#include "quorvel/ip/program/account_places.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::ip {
namespace {

TEST(AccountPlaces, RootAndTheServiceKeepTheirPlacesWhateverTheOthersHold) {
  AccountPlaces places(3);
  std::vector<AccountPlace> taken;
  auto take = [&](AccountId account, bool kept) {
    std::optional<AccountPlace> place = places.take(account, kept);
    if (place) {
      taken.push_back(std::move(*place));
    }
    // Still tells whether a place was given: moving out of an optional leaves it engaged.
    return place.has_value();
  };
  for (std::size_t i = 0; i < ACCOUNT_CONNECTIONS; ++i) {
    EXPECT_TRUE(take(0, true));
  }
  EXPECT_FALSE(take(0, true)) << "root holds all it may";
  EXPECT_TRUE(take(1000, false));
  EXPECT_TRUE(take(1000, false));
  EXPECT_TRUE(take(1001, false));
  EXPECT_FALSE(take(1002, false)) << "the shared places are all taken";
  EXPECT_TRUE(take(4321, true)) << "the service's are kept for it";
  taken.erase(taken.begin() + ACCOUNT_CONNECTIONS); // one of 1000's
  EXPECT_TRUE(take(1002, false));
  taken.clear();
  EXPECT_TRUE(take(0, true));
}

} // namespace
} // namespace quorvel::ip
