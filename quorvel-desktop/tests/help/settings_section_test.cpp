/*
 * Checks that a settings section draws its title above its content, fills the free width and
 * offers help beside the title only if the title is a help topic. The tooltip proves the button:
 * the mouse goes to its place and the text is looked up.
 */
#include "quorvel/desktop/help/settings_section.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(SettingsSection, TheHeadingOffersTheHelpOfItsTopicAboveTheContent) {
  struct Case {
    const char* title;
    bool topic;
  };
  for (const Case c : {Case{"Network", true}, Case{"Appearance", false}, Case{"Membership", false},
                       Case{"Who decides", true}}) {
    SCOPED_TRACE(c.title);
    HeadlessUi ui;
    float content_top = 0;
    float width = 0;
    float free = 0;
    auto page = [&] {
      free = ImGui::GetContentRegionAvail().x;
      show_titled_section(c.title, [&] {
        content_top = ImGui::GetCursorScreenPos().y;
        ImGui::TextUnformatted("Only what this device knows.");
      });
      // Read right after the call, so the section as a whole must count as ImGui's last item.
      width = ImGui::GetItemRectSize().x;
    };
    ui.frame(page);
    auto title = ui.find_text(c.title);
    ASSERT_TRUE(title);
    EXPECT_GE(content_top, title->max.y);
    EXPECT_NEAR(width, free, 1);
    // The help button sits beside the title; its tooltip names the topic.
    ui.move_mouse({title->max.x + 8 + 14, (title->min.y + title->max.y) / 2});
    ui.frame(page);
    ui.frame(page);
    EXPECT_EQ(ui.find_text(std::string("What is \u201c") + c.title + "\u201d?").has_value(),
              c.topic);
  }
}

TEST(SettingsSection, TheWhoDecidesTitleIsTheSectionHeadingOfThatTopic) {
  HeadlessUi ui;
  auto page = [&] {
    show_who_decides_title();
  };
  ui.frame(page);
  auto title = ui.find_text("Who decides");
  ASSERT_TRUE(title);
  ui.move_mouse({title->max.x + 8 + 14, (title->min.y + title->max.y) / 2});
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("What is \u201cWho decides\u201d?"));
}

} // namespace
} // namespace quorvel::desktop
