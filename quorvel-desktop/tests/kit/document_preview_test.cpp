#include "quorvel/desktop/kit/document_preview.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(markdown_blocks("\n\n  \n").empty());
}

TEST(DocumentPreview, HeadingSizesByLevel) {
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
  EXPECT_LE(frame->max.x - frame->min.x, 860.5f);
  auto title = ui.find_text("Title");
  ASSERT_TRUE(title);
  // A document that starts with a heading has no space above it.
  EXPECT_LT(title->min.y, 20 + 10);
}

} // namespace
} // namespace quorvel::desktop::kit
