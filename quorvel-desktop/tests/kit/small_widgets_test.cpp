/*
 * Draws small widgets in headless Dear ImGui frames and checks the texts, colours and rectangles
 * that come out. A test builds a fresh HeadlessUi, runs the widget inside a frame callback and
 * then asks the UI what was drawn. Positions read inside the callback are carried out through
 * captured locals, since the layout cursor means something only while the frame is being built.
 */
#include "quorvel/desktop/kit/small_widgets.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(SmallWidgets, ARunAsRowNamesItsScopeAccountAndDetailAndItsError) {
  struct Case {
    RunAsEntry entry;
    const char* text;
    Colour dot;
  };
  const Case cases[] = {
      {{std::nullopt, "root", "on every machine", std::nullopt},
       "Everything: root on every machine",
       GREEN},
      {{"tag:web", "deploy", "from the rules", std::nullopt},
       "tag:web: deploy from the rules",
       GREEN},
      {{"db-1", "postgres", "chosen here", "no such account"},
       "db-1: postgres chosen here - no such account",
       RED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_as_row_text(c.entry), c.text);
    HeadlessUi ui;
    ui.frame([&] { show_run_as_row(c.entry); });
    const auto text = ui.find_text(c.text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->colour, MUTED);
    const auto dot = ui.bounds_of(c.dot);
    ASSERT_TRUE(dot);
    // The other state's colour must be absent, so a row that draws both dots fails.
    EXPECT_FALSE(ui.bounds_of(c.dot == GREEN ? RED : GREEN));
    EXPECT_LT(dot->max.x, text->min.x);
  }
}

TEST(SmallWidgets, TheFileListIsAsTallAsFewRowsAndScrollsPast260Points) {
  for (const int rows : {3, 40}) {
    SCOPED_TRACE(rows);
    HeadlessUi ui;
    float top = 0;
    float bottom = 0;
    float rows_height = 0;
    const auto page = [&] {
      top = ImGui::GetCursorScreenPos().y;
      show_file_list_area([&] {
        const float first = ImGui::GetCursorPosY();
        for (int i = 0; i < rows; ++i) {
          const std::string name = fmt::format("file-{}.txt", i);
          ImGui::TextUnformatted(name.c_str());
        }
        // The cursor already stands one item spacing below the last row, and that gap isn't part
        // of the rows' height.
        rows_height = ImGui::GetCursorPosY() - first - ImGui::GetStyle().ItemSpacing.y;
      });
      // SameLine returns to the area's line and NewLine closes it, leaving the cursor one item
      // spacing below; that spacing is taken off again.
      ImGui::SameLine(0, 0);
      ImGui::NewLine();
      bottom = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y;
    };
    // Dear ImGui learns a child's content height while drawing it, so the size has settled only in
    // the second frame, whose measures overwrite those of the first.
    ui.frame(page);
    ui.frame(page);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float area = bottom - top;
    if (rows == 3) {
      EXPECT_NEAR(area, rows_height + spacing, 1.5f) << "only as tall as its rows";
      EXPECT_TRUE(ui.find_text("file-2.txt"));
    } else {
      EXPECT_NEAR(area, FILE_LIST_MOST_HEIGHT + spacing, 1.5f);
      EXPECT_FALSE(ui.find_text("file-39.txt")) << "scrolled out of sight";
    }
  }
}

TEST(SmallWidgets, ASizedLabelTakesTheLayoutsFixedWrapOrTheRemainingWidth) {
  const std::string text = "The machine answered, but the account has no shell to run.";
  struct Case {
    const char* what;
    float wrap_at; // window-local; 0 for no fixed wrapping
    float child;   // width of the area it is drawn in
  };
  const Case cases[] = {{"fixed wrap", 150, 600}, {"remaining width", 0, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    float left = 0;
    ui.frame([&] {
      ImGui::BeginChild("area", ImVec2(c.child, 300));
      // Wrap positions count from the window's left edge, while drawn texts are in screen
      // coordinates, so the child's position is kept to convert between them.
      left = ImGui::GetWindowPos().x;
      if (c.wrap_at > 0) {
        ImGui::PushTextWrapPos(c.wrap_at);
      }
      add_sized_label(text, AMBER);
      if (c.wrap_at > 0) {
        ImGui::PopTextWrapPos();
      }
      ImGui::EndChild();
    });
    // With the fixed wrap the limit is left + 150 although the child is 600 wide; without it, left
    // + 180.
    const float limit = left + (c.wrap_at > 0 ? c.wrap_at : c.child);
    const auto texts = ui.texts();
    ASSERT_GT(texts.size(), 1u) << "it wrapped";
    for (const auto& drawn : texts) {
      EXPECT_EQ(drawn.colour, AMBER);
      EXPECT_LE(drawn.max.x, limit + 1) << drawn.text;
    }
  }
}

TEST(SmallWidgets, ACaptionedFieldShowsItsMutedCaptionOverTheFieldAndItsHint) {
  HeadlessUi ui;
  std::string text;
  Response response;
  ui.frame([&] { response = add_labeled_text_field("Speed", text, "115200 8N1"); });
  const auto caption = ui.find_text("Speed");
  const auto hint = ui.find_text("115200 8N1");
  ASSERT_TRUE(caption && hint);
  EXPECT_EQ(caption->colour, MUTED);
  EXPECT_LE(caption->max.y, response.min.y + 0.5f);
  // The tolerance lets gaps from 1.5 to 6.5 points pass.
  EXPECT_NEAR(response.min.y - caption->max.y, 4, 2.5f) << "4 points between caption and field";
}

} // namespace
} // namespace quorvel::desktop::kit
