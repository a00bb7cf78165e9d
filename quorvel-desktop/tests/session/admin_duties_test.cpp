/*
 * Checks when the next signing pass is due after each kind of outcome, with the time passed in so
 * that no clock is needed.
 */
#include "quorvel/desktop/session/admin_duties.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(SigningSchedule, AfterASigningPassAMinuteAfterNoneFiveAndAfterAFailureTheNextPass) {
  const base::Clock::time_point now{std::chrono::hours(5)};
  mesh::SigningOutcome signed_one;
  signed_one.signed_machines.push_back({"nas", {{"nas.office.quorvel"}}});
  mesh::SigningOutcome problems_only;
  problems_only.problems.push_back({"nas", "only machines of the network get certificates"});
  EXPECT_EQ(next_signing_pass(signed_one, now), now + std::chrono::seconds(60));
  EXPECT_EQ(next_signing_pass(mesh::SigningOutcome{}, now), now + std::chrono::seconds(300));
  // Only signed machines shorten the wait. A pass that met nothing but problems waits as long as
  // an empty one.
  EXPECT_EQ(next_signing_pass(problems_only, now), now + std::chrono::seconds(300));
  // A failed pass gives no time of its own.
  EXPECT_EQ(next_signing_pass(base::Error("the control plane does not answer"), now), std::nullopt);
}

} // namespace
} // namespace quorvel::desktop
