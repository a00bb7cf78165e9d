/*
 * Checks which ports are offered as quick picks for a set of allowed ranges, and that the drawn
 * buttons follow from the same ranges.
 */
#include "quorvel/desktop/ports/port_quick_picks.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop::ports {
namespace {

using testing::HeadlessUi;

TEST(PortQuickPicks, OfferTheRulesSinglePortsThenTheWellKnownOnesAWiderRangeHolds) {
  struct Case {
    const char* name;
    proto::PortRanges ranges;
    std::vector<std::uint16_t> picks;
    const char* first_button;
  };
  // With 22, 443 and 8000-8100 the single ports come first, then 8080, the well-known port inside
  // the wider range. 443 is not offered twice. A range such as 1000-2000 holds no well-known port
  // and offers nothing.
  const Case cases[] = {
      {"every port", {{1, 65535}}, {80, 443, 3389, 5432, 3306, 8080}, "80 Web"},
      {"single ports and a range", {{22, 22}, {443, 443}, {8000, 8100}}, {22, 443, 8080}, "22 SSH"},
      {"a range without a well-known port", {{1000, 2000}}, {}, nullptr},
      {"no rules", {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(port_quick_picks(c.ranges), c.picks);
    HeadlessUi ui;
    std::string port_text;
    ui.frame([&] { offer_port_quick_picks(c.ranges, port_text); });
    if (c.first_button == nullptr) {
      // Without picks nothing is painted, not even a caption.
      EXPECT_TRUE(ui.texts().empty());
    } else {
      EXPECT_TRUE(ui.find_text(c.first_button));
    }
  }
}

} // namespace
} // namespace quorvel::desktop::ports
