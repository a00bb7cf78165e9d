/*
 * Checks the helpers that keep a session attached to its control plane: the wait before a
 * reconnect attempt, the jitter that shortens it, and the update of the relay lists stored with
 * the membership. The last works on a real file in a temporary folder, so its steps build on each
 * other in order.
 */
#include "quorvel/desktop/session/control_plane_watch.h"

#include "quorvel/mesh/node/membership.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectDelay, GrowsFromAQuarterSecondToFiveSecondsAndJitterTakesUpToHalf) {
  struct Case {
    std::uint32_t index;
    double jitter;
    std::chrono::nanoseconds delay;
  };
  // The full delay is 250 ms doubled per index and capped at 5 s, then scaled by half plus half
  // the jitter. Index 2 at jitter 0.5 gives 1 s x 0.75 = 750 ms. The cap comes first: index 5
  // would reach 8 s, is held at 5 s, and at jitter 0 waits 2500 ms, not 4 s.
  const Case cases[] = {
      {0, 1.0, 250ms},
      {0, 0.0, 125ms},
      {1, 1.0, 500ms},
      {2, 1.0, 1s},
      {3, 1.0, 2s},
      {4, 1.0, 4s},
      {4, 0.0, 2s},
      {5, 1.0, 5s},
      {5, 0.0, 2500ms},
      {9, 1.0, 5s},
      {UINT32_MAX, 1.0, 5s},
      // Out of range jitter is clamped.
      {0, 7.0, 250ms},
      {0, -3.0, 125ms},
      {2, 0.5, 750ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " jitter " << c.jitter);
    EXPECT_EQ(reconnect_delay(c.index, c.jitter), c.delay);
  }
}

TEST(SystemJitter, StaysBelowOne) {
  for (int draw = 0; draw < 100; ++draw) {
    const double jitter = system_jitter();
    EXPECT_GE(jitter, 0.0);
    EXPECT_LT(jitter, 1.0);
  }
}

TEST(SaveMembershipRelays, RewritesTheFileOnlyWhenTheListsDiffer) {
  base::testing::TempFolder folder;
  // With no membership stored yet, the call succeeds with false; it is not an error.
  EXPECT_EQ(save_membership_relays(folder.path(), {"http://a"}, {}), base::Result<bool>(false));

  mesh::Membership membership{.control = "c",
                              .network = "acme",
                              .name = "laptop",
                              .relays = {"http://a"},
                              .fallback = {"http://f"}};
  ASSERT_TRUE(mesh::save_control_toml(membership, folder.path()));
  EXPECT_EQ(save_membership_relays(folder.path(), {"http://a"}, {"http://f"}),
            base::Result<bool>(false));
  EXPECT_EQ(save_membership_relays(folder.path(), {"http://b", "http://a"}, {}),
            base::Result<bool>(true));
  auto saved = mesh::load_control_toml(folder.path());
  ASSERT_TRUE(saved && *saved);
  membership.relays = {"http://b", "http://a"};
  membership.fallback = {};
  EXPECT_EQ(**saved, membership);

  {
    // The inner scope closes the stream, so the broken text is on disk before the next call reads
    // it.
    std::ofstream damaged(folder.path() / mesh::MEMBERSHIP_FILE);
    damaged << "control = [";
  }
  // This asks for an error: a Result that merely held false would count as true here.
  EXPECT_FALSE(save_membership_relays(folder.path(), {"http://a"}, {}));
}

} // namespace
} // namespace quorvel::desktop
