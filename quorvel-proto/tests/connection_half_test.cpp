/*
 * Pins the bytes of Half for a relayed and a direct connection, and finds the first index refused
 * in each of its enum-like fields. The relayed sample and its hex come from the shared test
 * support, while the direct one is built here with values that differ from the defaults.
 */
#include "quorvel/proto/connection_half.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::hex;
using testing::relayed_half;
using testing::relayed_half_hex;

TEST(Half, HasItsWireForm) {
  struct Case {
    std::string name;
    Half half;
    std::string want;
  };
  Half control_half;
  // In the expected bytes 300 is ac02, and the single bytes after it follow the order of the
  // fields listed in the next test.
  control_half.connection = 300;
  control_half.other = {MapDeviceKind::Control{}};
  control_half.way = {Way::Direct{}};
  control_half.direct_open = true;
  control_half.way_leaves_by = LeavesBy::ProbablyOtherVpn;
  control_half.internet_leaves_by = LeavesBy::QuorvelExit;
  control_half.state = HalfState::Closed;
  const std::vector<Case> cases = {
      {"relayed to a device", relayed_half(), relayed_half_hex()},
      {"direct to the control plane, closed", control_half, "ac02 01 01 01 00 01 02 01 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.half, c.want);
    testing::expect_every_prefix_fails<Half>(hex(c.want));
  }
}

TEST(Half, EnumIndexesBeyondTheirVariantsFail) {
  struct Case {
    std::string name;
    std::string body;
    // The first row uses the highest index still accepted for both exits and the state: 3, 3 and
    // 2. Each later row changes one index to the first value beyond its range.
    bool decodes;
  };
  // connection, other, way, direct_open, rtt_ms, way_leaves_by, internet_leaves_by, state,
  // traffic.
  const std::vector<Case> cases = {
      {"every index in range", "05 01 00 00 00 03 03 02 00000000", true},
      {"other", "05 03 00 00 00 00 00 00 00000000", false},
      {"way", "05 01 04 00 00 00 00 00 00000000", false},
      {"way_leaves_by", "05 01 00 00 00 04 00 00 00000000", false},
      {"internet_leaves_by", "05 01 00 00 00 00 04 00 00000000", false},
      {"state", "05 01 00 00 00 00 00 03 00000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode<Half>(hex(c.body)).has_value(), c.decodes);
  }
}

} // namespace
} // namespace quorvel::proto
