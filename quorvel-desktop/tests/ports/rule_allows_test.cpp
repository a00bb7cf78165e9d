/*
 * Drives the rule permission chooser through headless frames and clicks, checking its card layout
 * and that choosing open ports and choosing permissions clear each other. The page lambda shares
 * the mask, the optional port text and the recorded layout with the test.
 */
#include "quorvel/desktop/ports/rule_allows.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::ports {
namespace {

using testing::HeadlessUi;

// The enum value is the bit position, so it must stay below 8 to fit the mask.
constexpr std::uint8_t bit(proto::Permission p) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(p));
}

TEST(RuleAllows, OpenPortsAndPermissionsExcludeEachOther) {
  HeadlessUi ui;
  std::uint8_t allowed = bit(proto::Permission::Exec) | bit(proto::Permission::Read);
  std::optional<std::string> ports;
  std::vector<std::size_t> row_sizes;
  std::vector<float> card_widths;
  auto page = [&] {
    // Cleared on every run, so the vectors describe only the latest frame.
    row_sizes.clear();
    card_widths.clear();
    choose_what_rule_allows(allowed, ports, [&](std::span<const proto::Permission> row, float w) {
      row_sizes.push_back(row.size());
      card_widths.push_back(w);
      ImGui::Dummy(ImVec2(w, 20));
    });
  };
  ui.frame(page);
  EXPECT_EQ(row_sizes, (std::vector<std::size_t>{2, 2, 2, 1}));
  const float available = 800 - 2 * 8;
  ASSERT_FALSE(card_widths.empty());
  // (784 - 8) / 2 gives 388, with 20 pixels of tolerance.
  EXPECT_NEAR(card_widths.front(), (available - 8) / 2, 20);
  EXPECT_FALSE(ui.find_text("Ports, such as 443, 5432, 8000-8100"));

  const auto card = ui.find_text("Open ports");
  ASSERT_TRUE(card);
  ui.click({card->min.x + 2, card->min.y + 2}, page);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(ports, std::optional<std::string>(""));
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Ports, such as 443, 5432, 8000-8100"));

  *ports = "443";
  // Reuses the earlier rectangle, so the card must not move when the port field appears.
  ui.click({card->min.x + 2, card->min.y + 2}, page);
  EXPECT_EQ(ports, std::nullopt);
  EXPECT_EQ(allowed, 0);
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Ports, such as 443, 5432, 8000-8100"));
}

} // namespace
} // namespace quorvel::desktop::ports
