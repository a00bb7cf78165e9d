#include "quorvel/desktop/kit/picker.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <imgui_internal.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

std::vector<Choice<int>> numbered(int count) {
  std::vector<Choice<int>> choices;
  for (int i = 0; i < count; ++i) {
    choices.push_back({i, fmt::format("Machine {}", i)});
  }
  return choices;
}

struct PickerPage {
  std::vector<Choice<int>> choices;
  int current = -1;
  bool picked = false;
  ImVec2 button;

  void operator()() {
    button = ImGui::GetCursorScreenPos();
    picked = pick_with_search("machine", 240, current, "Choose a machine", choices);
  }
};

// Opens the list with a click on the button.
void open(HeadlessUi& ui, PickerPage& page) {
  ui.click({page.button.x + 20, page.button.y + 8}, std::ref(page));
  // The list shows, then its search field takes the focus.
  ui.frame(std::ref(page));
  ui.frame(std::ref(page));
}

bool has_search_field(const HeadlessUi& ui) {
  return ui.find_text("Search").has_value();
}

TEST(Picker, TenChoicesHaveNoSearchFieldAndElevenHaveOne) {
  for (int count : {10, 11}) {
    SCOPED_TRACE(count);
    HeadlessUi ui;
    PickerPage page{numbered(count)};
    ui.frame(std::ref(page));
    // The current value is none of them: the prompt in MUTED.
    EXPECT_EQ(to_string(ui.find_text("Choose a machine")->colour), to_string(MUTED));
    open(ui, page);
    EXPECT_EQ(has_search_field(ui), count == 11);
    EXPECT_TRUE(ui.find_text("Machine 9"));
  }
}

TEST(Picker, SearchesLabelsWithoutCaseTakesTheFocusOnceAndForgetsTheSearchWhenClosed) {
  HeadlessUi ui;
  PickerPage page{numbered(12)};
  page.choices.push_back({99, "Build server"});
  page.current = 3;
  ui.frame(std::ref(page));
  EXPECT_EQ(to_string(ui.find_text("Machine 3")->colour), to_string(TEXT));
  open(ui, page);
  ImGui::SetCurrentContext(ui.context());
  // The field took the keyboard focus: typed characters go into it.
  ImGui::GetIO().AddInputCharactersUTF8("  SERV ");
  ui.frame(std::ref(page));
  ui.frame(std::ref(page));
  EXPECT_TRUE(ui.find_text("Build server"));
  // Only the button shows the current choice now.
  EXPECT_EQ(ui.find_texts("Machine 3").size(), 1u);
  EXPECT_FALSE(ui.find_text("Machine 4"));
  // The flag is set once: moving the focus away keeps it away.
  ImGui::ClearActiveID();
  ui.frame(std::ref(page));
  EXPECT_EQ(GImGui->ActiveId, 0u);

  ImGui::GetIO().AddInputCharactersUTF8("x");
  ui.frame(std::ref(page));
  ui.frame(std::ref(page));
  // Typing outside the field changes nothing; the old query still filters.
  EXPECT_TRUE(ui.find_text("Build server"));

  // Close and open again: the full list and an empty field.
  ImGui::CloseCurrentPopup();
  ImGui::ClosePopupsOverWindow(nullptr, false);
  ui.frame(std::ref(page));
  ui.frame(std::ref(page));
  open(ui, page);
  EXPECT_EQ(ui.find_texts("Machine 3").size(), 2u);
  EXPECT_TRUE(ui.find_text("Machine 4"));
  EXPECT_TRUE(has_search_field(ui)); // its hint: the field is empty
}

TEST(Picker, SaysNothingMatchesForAnEmptyListOrAQueryThatFindsNothing) {
  HeadlessUi ui;
  PickerPage page;
  ui.frame(std::ref(page));
  open(ui, page);
  EXPECT_EQ(to_string(ui.find_text("Nothing matches")->colour), to_string(MUTED));

  HeadlessUi searched;
  PickerPage long_list{numbered(11)};
  searched.frame(std::ref(long_list));
  open(searched, long_list);
  ImGui::SetCurrentContext(searched.context());
  ImGui::GetIO().AddInputCharactersUTF8("printer");
  searched.frame(std::ref(long_list));
  searched.frame(std::ref(long_list));
  EXPECT_TRUE(searched.find_text("Nothing matches"));
}

TEST(Picker, PickingTheCurrentChoiceStillCountsAndClosesTheList) {
  HeadlessUi ui;
  PickerPage page{numbered(3)};
  page.current = 1;
  ui.frame(std::ref(page));
  open(ui, page);
  // The button shows the current choice too; the entry is painted after it.
  auto entries = ui.find_texts("Machine 1");
  ASSERT_EQ(entries.size(), 2u);
  auto entry = entries.back();
  // The click on the entry: the frame of the release reports the pick.
  ui.move_mouse({entry.min.x + 2, entry.min.y + 4});
  ui.frame(std::ref(page));
  ui.press_mouse(true);
  ui.frame(std::ref(page));
  ui.press_mouse(false);
  ui.frame(std::ref(page));
  EXPECT_TRUE(page.picked);
  EXPECT_EQ(page.current, 1);
  ui.frame(std::ref(page));
  EXPECT_FALSE(ui.find_text("Machine 0"));
}

} // namespace
} // namespace quorvel::desktop::kit
