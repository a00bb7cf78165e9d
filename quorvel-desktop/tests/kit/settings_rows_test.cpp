/*
 * Draws the rows of settings pages headlessly and checks their wrapping, colours, dividers, clicks
 * and list height. Page lambdas run once per frame and store what the row functions return or
 * write, so a result belongs to the latest run. Positions measured in one frame aim the clicks of
 * the next. The last test runs the same list over several frames, because leaving out rows depends
 * on heights known from before.
 */
#include "quorvel/desktop/kit/settings_rows.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(SettingsRows, TheChannelCardShowsTheLastFailureAsASentence) {
  HeadlessUi ui;
  bool picker = false;
  ui.frame([&] {
    // The second callback has to be called while the body is drawn, which sets `picker` without
    // any click. The failure text arrives without capital or period and is shown with both, in
    // RED.
    show_update_channel_card_body([] {}, [&] { picker = true; },
                                  std::string("the control plane does not answer"));
  });
  EXPECT_TRUE(picker);
  EXPECT_EQ(ui.find_text("The control plane does not answer.")->colour, RED);
}

// The distinct heights of the vertices painted in `colour`.
std::vector<float> edges_in(const HeadlessUi& ui, Colour colour) {
  // The corners of one filled line share exact heights, so plain float equality is enough to
  // reduce them to a top and a bottom.
  std::vector<float> tops;
  for (const ImDrawVert& v : ui.vertices_in(colour)) {
    if (std::find(tops.begin(), tops.end(), v.pos.y) == tops.end()) {
      tops.push_back(v.pos.y);
    }
  }
  return tops;
}

TEST(SettingsRows, DividersGoBetweenRowsAndRemoveComesOnlyFromItsButton) {
  HeadlessUi ui;
  bool removed_first = false;
  bool removed_second = false;
  auto page = [&] {
    removed_first =
        add_page_row(0, "ads.example.com", "Added to names without a dot", Badge{"Blocked", AMBER});
    removed_second = add_page_row(1, "tracker.example.net", "");
    add_page_row(2, "metrics.example.org", "");
  };
  ui.frame(page);
  // Three rows, two dividers: the top and bottom edge of each 1-point line.
  const std::vector<float> dividers = edges_in(ui, DIVIDER);
  // Two dividers with two edges each make 4; a line above the first row or below the last would
  // raise the count to 6.
  ASSERT_EQ(dividers.size(), 4u);
  const auto first = ui.find_text("ads.example.com");
  ASSERT_TRUE(first);
  // The highest edge lies under the first text, so no divider is drawn above the first row.
  EXPECT_GT(*std::min_element(dividers.begin(), dividers.end()), first->max.y);
  ASSERT_TRUE(ui.find_text("Blocked"));
  EXPECT_TRUE(ui.find_text("Added to names without a dot"));

  // A click on the text does nothing.
  ui.click({first->min.x + 3, first->min.y + 3}, page);
  EXPECT_FALSE(removed_first);
  // The remove button sits at the right edge of the row, on its middle.
  ImGui::SetCurrentContext(ui.context());
  // The style belongs to the current ImGui context, hence the switch just before. The 800 holds
  // only while a `HeadlessUi` made without a size is that wide.
  const float right = 800 - ImGui::GetStyle().WindowPadding.x;
  ui.click({right - 14, first->min.y + 12}, page);
  EXPECT_TRUE(removed_first);
  // Both remove buttons share a column, so this shows that the click is tied to its own row.
  EXPECT_FALSE(removed_second);
}

TEST(SettingsRows, AListRowLeavesItsControlsTheirShareAndSurvivesALineTooNarrowForThem) {
  struct Case {
    float width;
    bool badge;
    float reserved;
  };
  // The controls take 80 points, or 196 with a badge. A width of 600 thus leaves 520 or 404 for
  // the value, while 150 with a badge and 40 without one leave nothing.
  const Case cases[] = {{600, false, 80}, {600, true, 196}, {150, true, 196}, {40, false, 80}};
  const std::string value = "a-very-long-block-list.example.com/lists/advertising/and/trackers/"
                            "and/more/of/them/kept/up/to/date/every/day";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << (c.badge ? " with a badge" : ""));
    HeadlessUi ui({800, 600});
    ImVec2 start;
    float after = 0;
    bool removed = false;
    auto page = [&] {
      ImGui::BeginChild("line", ImVec2(c.width, 500));
      start = ImGui::GetCursorScreenPos();
      removed = show_settings_list_row(
          value, "", c.badge ? std::optional(Badge{"Ready", GREEN}) : std::nullopt);
      after = ImGui::GetCursorScreenPos().y;
      ImGui::EndChild();
    };
    ui.frame(page);
    float text_right = start.x;
    for (const auto& text : ui.texts()) {
      // A wrapped value is painted in pieces, each a part of the whole string, so the right edge
      // is the largest one among the pieces.
      if (value.find(text.text) != std::string::npos) {
        text_right = std::max(text_right, text.max.x);
      }
    }
    // `text_right` begins at the left edge, so this fails if the value is not drawn at all.
    EXPECT_GT(text_right, start.x);
    // The value wraps inside what the controls leave; with no room it still shows.
    if (c.width > c.reserved) {
      EXPECT_LE(text_right, start.x + c.width - c.reserved + 1);
    }
    EXPECT_GE(after - start.y, LIST_ROW_MIN_HEIGHT);
    // The remove button still takes its click at the right edge.
    ui.click({start.x + c.width - 14, (start.y + std::min(after, start.y + 34)) / 2}, page);
    EXPECT_TRUE(removed);
  }
}

TEST(SettingsRows, ASettingRowWithoutAButtonUsesTheWholeLineAndLeavesTheFlagAlone) {
  const std::string description =
      "Names of machines work without the network's domain when this is on; turn it off when "
      "they clash with names of your local network";
  for (const bool with_button : {false, true}) {
    SCOPED_TRACE(with_button);
    HeadlessUi ui({800, 600});
    // Starting from true makes both outcomes visible: a row without a button leaves the flag as it
    // was, and a row with one writes false until it is clicked.
    bool clicked = true;
    ImVec2 start;
    auto page = [&] {
      ImGui::BeginChild("line", ImVec2(500, 400));
      start = ImGui::GetCursorScreenPos();
      show_setting_row("Short names", description,
                       with_button ? std::optional<std::string_view>("Add name") : std::nullopt,
                       clicked);
      ImGui::EndChild();
    };
    ui.frame(page);
    float right = 0;
    for (const auto& text : ui.texts()) {
      if (text.colour == MUTED) {
        right = std::max(right, text.max.x);
      }
    }
    // The button side takes 130 points, so the description ends by 500 - 130 = 370. The lower
    // bound on the next check makes sure the text really uses the width it has.
    EXPECT_LE(right, start.x + (with_button ? 370 : 500) + 1);
    EXPECT_GT(right, start.x + (with_button ? 300 : 400));
    if (!with_button) {
      EXPECT_TRUE(clicked);
      continue;
    }
    EXPECT_FALSE(clicked);
    auto button = ui.find_text("Add name");
    ASSERT_TRUE(button);
    // The button stays near the top of the row, however many lines the description wraps to.
    EXPECT_LT(button->min.y, start.y + 32);
    ui.click({button->min.x + 2, button->min.y + 2}, page);
    EXPECT_TRUE(clicked);
  }
}

TEST(SettingsRows, ADisabledSwitchRowIgnoresClicks) {
  HeadlessUi ui;
  Response row;
  auto page = [&] {
    row = show_enabled_switch_row(false, "Allow exits", "", true);
  };
  ui.frame(page);
  // The bounds come from the frame before, so the click surely lands inside the row and its being
  // ignored means something.
  ui.click({row.min.x + 10, row.min.y + 10}, page);
  EXPECT_FALSE(row.clicked);
}

TEST(PageRowText, TheTitleAndDescriptionKeepToOneLineEachAndTheirWidthStaysInside) {
  HeadlessUi ui;
  const std::string long_title = "A title far too long for a column of one hundred points";
  float spacing_after = 0;
  float next_x = 0;
  ImVec2 before_next;
  ui.frame([&] {
    show_page_row_text(100, long_title, "described at length well past the edge");
    // Read after the call, this shows whether the tighter spacing pushed for the column was popped
    // again.
    spacing_after = ImGui::GetStyle().ItemSpacing.y;
    // `SameLine` moves the cursor to the right of the column, which reveals the width it takes up.
    // `NewLine` then ends that line, so the next position is measured below the row.
    ImGui::SameLine();
    next_x = ImGui::GetCursorPosX();
    ImGui::NewLine();
    before_next = ImGui::GetCursorScreenPos();
    ImGui::TextUnformatted("next row");
  });
  const std::vector<testing::DrawnText> texts = ui.texts();
  // Both lines are cut with an ellipsis within the column and nothing wraps onto a third line.
  std::optional<testing::DrawnText> cut_title;
  std::optional<testing::DrawnText> cut_description;
  for (const testing::DrawnText& text : texts) {
    if (text.text.starts_with("A title") && text.text.ends_with("\u2026")) {
      cut_title = text;
    }
    if (text.text.starts_with("described") && text.text.ends_with("\u2026")) {
      cut_description = text;
    }
  }
  ASSERT_TRUE(cut_title);
  ASSERT_TRUE(cut_description);
  EXPECT_EQ(cut_title->colour, TEXT);
  EXPECT_EQ(cut_description->colour, MUTED);
  EXPECT_LE(cut_title->max.x - cut_title->min.x, 100.5f);
  EXPECT_LE(cut_description->max.x - cut_description->min.x, 100.5f);
  // The description must be below the title with no overlap and at most 6 points between them.
  EXPECT_LT(cut_title->max.y, cut_description->min.y);
  EXPECT_LE(cut_description->min.y - cut_title->max.y, 6.0f);
  // The spacing of 2 points is the column's own; what follows keeps the window's.
  EXPECT_GT(spacing_after, 2.0f);
  EXPECT_GE(next_x, 100.0f);
  EXPECT_GT(before_next.y, cut_description->max.y);

  // The whole title shows on hover.
  ui.move_mouse(
      {(cut_title->min.x + cut_title->max.x) / 2, (cut_title->min.y + cut_title->max.y) / 2});
  const auto hovered = [&] {
    show_page_row_text(100, long_title, "described at length well past the edge");
  };
  // The tooltip may need one frame to find its size before it is shown, so the page is drawn twice
  // with the pointer resting on the title.
  ui.frame(hovered);
  ui.frame(hovered);
  // The column paints the title cut short, so the full string can come only from the tooltip.
  EXPECT_TRUE(ui.find_text(long_title));
}

TEST(PageRowText, AnEmptyTitleKeepsItsLineAndAnEmptyDescriptionAddsNone) {
  HeadlessUi ui;
  struct Case {
    const char* name;
    const char* title;
    const char* description;
    float least_height;
    float most_height;
  };
  const float line = 14.0f;
  const Case cases[] = {
      {"title alone", "Only a title", "", line * 0.8f, line * 1.6f},
      {"empty title, a description", "", "under an empty line", line * 1.6f, line * 3.0f},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    float height = 0;
    ui.frame([&] {
      show_page_row_text(300, each.title, each.description);
      // The size is that of the last item, so it has to be read right after the call, before
      // anything else is drawn.
      height = ImGui::GetItemRectSize().y;
    });
    EXPECT_GE(height, each.least_height);
    EXPECT_LE(height, each.most_height);
  }
  ui.frame([&] { show_page_row_text(300, "", "under an empty line"); });
  const std::optional<testing::DrawnText> description = ui.find_text("under an empty line");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->colour, MUTED);
}

// Rows out of view are not laid out again in later frames, and the list keeps its height: the
// row after it stays where it was, and a row scrolled into view is drawn again.
TEST(SettingsRows, ALongListKeepsItsHeightWhileRowsOutOfViewAreLeftOut) {
  HeadlessUi ui;
  std::vector<float> ends;
  float scroll = 0;
  auto page = [&] {
    // ImGui applies a scroll request when the window next begins, so a new value of `scroll` takes
    // effect one frame later.
    ImGui::SetScrollY(scroll);
    for (std::size_t i = 0; i < 100; ++i) {
      // Ten of the hundred rows are taller, so assuming one height for all rows would give the
      // wrong total.
      add_page_row(i, "row-" + std::to_string(i),
                   i % 10 == 0 ? "every tenth row has a second line" : "");
    }
    // This position is relative to the content and includes the scroll offset, so it can be
    // compared between scrolled and unscrolled frames.
    ends.push_back(ImGui::GetCursorPosY());
    ImGui::TextUnformatted("after the list");
  };
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_GT(ends[0], 2000);
  // The comparison is exact: a row left out must advance the cursor by precisely the height it had
  // when drawn, or the list would shift.
  EXPECT_EQ(ends[1], ends[0]);
  EXPECT_EQ(ends[2], ends[0]);
  EXPECT_TRUE(ui.find_text("row-0"));
  EXPECT_FALSE(ui.find_text("row-99"));

  // Three hundred points above the end of the list brings the last rows into view and puts the
  // first ones far outside it.
  scroll = ends[0] - 300;
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
  }
  EXPECT_EQ(ends.back(), ends[0]);
  EXPECT_FALSE(ui.find_text("row-0"));
  EXPECT_TRUE(ui.find_text("row-99"));
  EXPECT_TRUE(ui.find_text("after the list"));
  // The last row with a second line is row-90, so it too must be drawn in full once it is scrolled
  // into view.
  EXPECT_TRUE(ui.find_text("every tenth row has a second line"));
}

} // namespace
} // namespace quorvel::desktop::kit
