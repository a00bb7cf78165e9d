/*
 * Checks the document preview in two stages: markdown_blocks turns markdown text into a flat list
 * of blocks, and show_document_body draws such a list. The first stage is compared block by block
 * without any UI. The second is drawn in a HeadlessUi and judged by the positions and colours of
 * the texts and vertices it leaves, which give the widths, stripes and gaps.
 */
#include "quorvel/desktop/kit/document_preview.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(DocumentPreview, ReadsMarkdownIntoBlocks) {
  const auto blocks = markdown_blocks("# Notes\n"
                                      "\n"
                                      "Some *text*\nthat goes on.\n"
                                      "\n"
                                      "- one\n"
                                      "- two\n"
                                      "\n"
                                      "---\n"
                                      "\n"
                                      "```\nls -l\ncd /srv\n```\n"
                                      "\n"
                                      "| name | port |\n"
                                      "|------|------|\n"
                                      "| web  | 443  |\n"
                                      "\n"
                                      "#### Small\n");
  // In a TextBlock the second value is the heading level, 0 for plain text, and the third is 1 for
  // these list items. Emphasis marks are dropped and a line break inside a paragraph becomes a
  // space, whereas code keeps its inner line breaks and loses only the last one. The dashes under
  // the table header give no row.
  const std::vector<DocumentBlock> want = {
      TextBlock{"Notes", 1, 0, 0},
      TextBlock{"Some text that goes on.", 0, 0, 0},
      TextBlock{"one", 0, 1, 0},
      TextBlock{"two", 0, 1, 0},
      Separator{},
      CodeBlock{"ls -l\ncd /srv"},
      TableBlock{{{"name", "port"}, {"web", "443"}}},
      TextBlock{"Small", 4, 0, 0},
  };
  EXPECT_EQ(blocks, want);
  EXPECT_TRUE(markdown_blocks("").empty());
  // Lines that hold only spaces count as blank and give no block, not even an empty one.
  EXPECT_TRUE(markdown_blocks("\n\n  \n").empty());
}

TEST(DocumentPreview, HeadingSizesByLevel) {
  // Plain text is 14.5, just under the smallest heading. Levels 4 and 6 share the size 15, so
  // headings stop shrinking there.
  EXPECT_FLOAT_EQ(document_text_size(0), 14.5f);
  EXPECT_FLOAT_EQ(document_text_size(1), 25.0f);
  EXPECT_FLOAT_EQ(document_text_size(2), 20.0f);
  EXPECT_FLOAT_EQ(document_text_size(3), 17.0f);
  EXPECT_FLOAT_EQ(document_text_size(4), 15.0f);
  EXPECT_FLOAT_EQ(document_text_size(6), 15.0f);
}

TEST(DocumentPreview, AnEmptyFileSaysSo) {
  HeadlessUi ui;
  ui.frame([] { show_document_body({}); });
  auto text = ui.find_text("This file is empty");
  ASSERT_TRUE(text);
  EXPECT_EQ(to_string(text->colour), to_string(MUTED));
  EXPECT_EQ(ui.texts().size(), 1u);
}

TEST(DocumentPreview, TheBodyIsAtMost860WideAndALongCodeLineScrollsInsideItsFrame) {
  // The window is much wider than 860, so the width measured below is limited by the body and not
  // by the window.
  HeadlessUi ui({1400, 800});
  const auto blocks = markdown_blocks("# Title\n\n```\n" + std::string(400, 'x') + "\n```\n");
  ImVec2 size;
  ui.frame([&] {
    show_document_body(blocks);
    size = ImGui::GetItemRectSize();
  });
  EXPECT_LE(size.x, 860.5f);
  // The code's frame in BG, no wider than the body.
  auto frame = ui.bounds_of(BG);
  ASSERT_TRUE(frame);
  // The 400 characters on one line must not widen the frame; half a point of slack is allowed.
  EXPECT_LE(frame->max.x - frame->min.x, 860.5f);
  auto title = ui.find_text("Title");
  ASSERT_TRUE(title);
  // A document that starts with a heading has no space above it.
  EXPECT_LT(title->min.y, 20 + 10);
}

TEST(DocumentPreview, ATableStripesEverySecondRowAndKeepsItsGaps) {
  HeadlessUi ui({900, 600});
  const auto blocks = markdown_blocks("| name | port |\n"
                                      "|------|------|\n"
                                      "| web  | 443  |\n"
                                      "| mail | 25   |\n"
                                      "| dns  | 53   |\n");
  ui.frame([&] { show_document_body(blocks); });
  ui.frame([&] { show_document_body(blocks); });
  // The first cell of each row, header included, stands for its row, so index 0 is the header and
  // stripes are expected at 1 and 3.
  const std::vector<std::string> rows = {"name", "web", "mail", "dns"};
  std::vector<testing::DrawnText> firsts;
  for (const std::string& row : rows) {
    const auto text = ui.find_text(row);
    ASSERT_TRUE(text) << row;
    firsts.push_back(*text);
  }
  // Striped are the rows under the header and under "mail": the second and the fourth.
  const std::vector<ImDrawVert> stripes = ui.vertices_in(BG_FAINT);
  // Each stripe is one filled rect: four vertices.
  const auto striped = [&](const testing::DrawnText& text) {
    // Tests the middle of the text, so a stripe may reach into the gap around the row or end a
    // little short of the text's edges and still count.
    const float middle = (text.min.y + text.max.y) / 2;
    for (std::size_t i = 0; i + 4 <= stripes.size(); i += 4) {
      // Takes the lowest and highest of the four corners, so the order in which the rect's
      // vertices were written does not matter.
      float top = stripes[i].pos.y;
      float bottom = top;
      for (std::size_t k = i; k < i + 4; ++k) {
        top = std::min(top, stripes[k].pos.y);
        bottom = std::max(bottom, stripes[k].pos.y);
      }
      if (top < middle && middle < bottom) {
        return true;
      }
    }
    return false;
  };
  ASSERT_FALSE(stripes.empty());
  EXPECT_FALSE(striped(firsts[0]));
  EXPECT_TRUE(striped(firsts[1]));
  EXPECT_FALSE(striped(firsts[2]));
  EXPECT_TRUE(striped(firsts[3]));
  // 8 between rows, 22 between the widest cell of a column and the next column.
  const float line = firsts[2].min.y - firsts[1].min.y;
  // The rows are evenly spaced. With text of 14.5 and a gap of 8, each starts 22.5 below the one
  // before.
  EXPECT_NEAR(firsts[3].min.y - firsts[2].min.y, line, 0.5);
  // A row is a line of the text's size and the gap.
  EXPECT_NEAR(line, document_text_size(0) + TABLE_ROW_GAP, 0.5);
  const auto mail = ui.find_text("mail");
  const auto port = ui.find_text("25");
  ASSERT_TRUE(mail && port);
  float widest = 0;
  // The widest cell may be the header, so all four are measured. They share a left edge, which
  // makes the largest right edge the end of the column.
  for (const auto& text : firsts) {
    widest = std::max(widest, text.max.x);
  }
  EXPECT_NEAR(port->min.x - widest, TABLE_COLUMN_GAP, 1.5);
}

} // namespace
} // namespace quorvel::desktop::kit
