/*
 * Checks the colours and the layout of drawn release notes. A section's name picks its colour,
 * which its heading and bullets share while the item texts stay muted, and each bullet sits in a
 * fixed cell left of its text.
 */
#include "quorvel/desktop/help/release_notes.h"

#include "quorvel/desktop/kit/labels.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(ReleaseNotes, SectionsTakeTheirColourByTheirExactName) {
  EXPECT_EQ(release_section_colour("New"), kit::ACCENT);
  EXPECT_EQ(release_section_colour("Fixed"), kit::GREEN);
  // The match is exact: "new" in small letters and names without a colour of their own both fall
  // back to the plain text colour.
  EXPECT_EQ(release_section_colour("new"), kit::TEXT);
  EXPECT_EQ(release_section_colour("Changed"), kit::TEXT);
  HeadlessUi ui;
  ui.frame([] {
    show_release_notes({"Quorvel 2.4", {{"New", {"Ports open from the app"}}, {"Fixed", {}}}});
  });
  EXPECT_EQ(to_string(ui.find_text("New")->colour), to_string(kit::ACCENT));
  EXPECT_EQ(to_string(ui.find_text("Fixed")->colour), to_string(kit::GREEN));
  EXPECT_EQ(to_string(ui.find_text("Ports open from the app")->colour), to_string(kit::MUTED));
  EXPECT_EQ(to_string(ui.find_text("\u2022")->colour), to_string(kit::ACCENT));
}

TEST(ReleaseNotes, EachItemHasItsBulletInACellOfItsOwnAndTheGroupsColour) {
  HeadlessUi ui;
  ImVec2 left;
  ui.frame([&] {
    left = ImGui::GetCursorScreenPos();
    show_release_notes({"Quorvel 2.4",
                        {{"New", {"Ports open from the app"}},
                         {"Fixed", {"Copying a file twice"}},
                         {"Changed", {"Shorter menus", "The tray icon"}}}});
  });
  // The style below is read outside a frame, so the test first makes the headless context the
  // current one.
  ImGui::SetCurrentContext(ui.context());
  // The text starts after the marker's cell and one item spacing, whatever the bullet's own width.
  const float text_left = left.x + kit::LIST_MARKER_WIDTH + ImGui::GetStyle().ItemSpacing.x;
  for (const char* item :
       {"Ports open from the app", "Copying a file twice", "Shorter menus", "The tray icon"}) {
    const auto drawn = ui.find_text(item);
    ASSERT_TRUE(drawn) << item;
    EXPECT_NEAR(drawn->min.x, text_left, 1) << item;
  }
  const auto bullets = ui.find_texts("\u2022");
  ASSERT_EQ(bullets.size(), 4u);
  // One colour for each bullet, not for each section: "Changed" has two items, so its colour
  // stands twice.
  const kit::Colour colours[] = {kit::ACCENT, kit::GREEN, kit::TEXT, kit::TEXT};
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    EXPECT_EQ(to_string(bullets[i].colour), to_string(colours[i])) << i;
    EXPECT_NEAR(bullets[i].min.x, left.x, 1) << i;
  }
  // Lines of the 18-point cell: the next bullet at least that far below.
  EXPECT_GE(bullets[3].min.y - bullets[2].min.y, kit::LIST_MARKER_HEIGHT);
}

} // namespace
} // namespace quorvel::desktop
