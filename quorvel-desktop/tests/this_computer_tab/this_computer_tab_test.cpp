/*
 * Checks the section titles and their order: true gives four, and false keeps those four and puts
 * "Who decides" last.
 */
#include "quorvel/desktop/this_computer_tab/this_computer_tab.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvel::desktop {
namespace {

TEST(ThisComputerBody, HasWhoDecidesOnlyOnADeviceThatIsNoAdmins) {
  using Titles = std::vector<std::string_view>;
  EXPECT_EQ(this_computer_sections(true),
            (Titles{"Remote access", "Private network", "SSH", "Membership"}));
  EXPECT_EQ(this_computer_sections(false),
            (Titles{"Remote access", "Private network", "SSH", "Membership", "Who decides"}));
}

} // namespace
} // namespace quorvel::desktop
