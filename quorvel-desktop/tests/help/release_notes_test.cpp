#include "quorvel/desktop/help/release_notes.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(ReleaseNotes, SectionsTakeTheirColourByTheirExactName) {
  EXPECT_EQ(release_section_colour("New"), kit::ACCENT);
  EXPECT_EQ(release_section_colour("Fixed"), kit::GREEN);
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

} // namespace
} // namespace quorvel::desktop
