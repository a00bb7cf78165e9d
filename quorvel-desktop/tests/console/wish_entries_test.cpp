/*
 * Draws wish entries in a window without a screen and compares the texts with their colours. Each
 * test draws a list once through drawn() and then looks for what it expects in the result.
 */
#include "quorvel/desktop/console/wish_entries.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::console {
namespace {

using testing::HeadlessUi;

// The colour is kept with the text because it carries meaning, such as amber for an entry that
// stands out.
struct Seen {
  std::string text;
  kit::Colour colour;
};

// The texts are copied out, as the window they come from ends with this function.
std::vector<Seen> drawn(const std::vector<mesh::WishView>& views) {
  HeadlessUi ui;
  ui.frame([&] { draw_wish_entries(views); });
  std::vector<Seen> seen;
  for (const auto& text : ui.texts()) {
    seen.push_back({text.text, text.colour});
  }
  return seen;
}

// Text and colour must match in the same entry; its place in the list does not matter.
bool has(const std::vector<Seen>& seen, const std::string& text, kit::Colour colour) {
  for (const Seen& one : seen) {
    if (one.text == text && one.colour == colour) {
      return true;
    }
  }
  return false;
}

TEST(WishEntries, ShowTitlesAsSentencesWithTheirBadgeCodeAndLines) {
  // A view holds title, lines, whether it stands out, and a code.
  const std::vector<mesh::WishView> views = {
      {"the machine nas gets the tag web",
       {"nas is the name that the device gave itself."},
       false,
       std::nullopt},
      {"Let in desk, a machine", {}, true, "PXYY-45MP"},
      {"stop!", {}, false, std::nullopt},
  };
  const std::vector<Seen> seen = drawn(views);
  EXPECT_TRUE(has(seen, "The machine nas gets the tag web.", kit::TEXT));
  EXPECT_TRUE(has(seen, "nas is the name that the device gave itself.", kit::MUTED));
  EXPECT_TRUE(has(seen, "Stands out", kit::AMBER));
  EXPECT_TRUE(has(seen, "Let in desk, a machine.", kit::AMBER));
  EXPECT_TRUE(has(seen, "Its code:", kit::MUTED));
  EXPECT_TRUE(has(seen, "PXYY-45MP", kit::TEXT));
  // A title that ends a sentence already gains nothing, and its first word is not all a to z.
  EXPECT_TRUE(has(seen, "stop!", kit::TEXT));
}

TEST(WishEntries, AnEntryWithoutLinesOrCodeShowsOnlyItsTitle) {
  const std::vector<Seen> seen = drawn({{"nobody gets access", {}, false, std::nullopt}});
  // Exactly one text, so neither a badge nor the label of a missing code was drawn.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Nobody gets access.");
}

} // namespace
} // namespace quorvel::desktop::console
