/*
 * Checks Markdown preview in two stages: the parse from text to a document, then the drawing of
 * that document. The first test compares whole MdDoc values built by hand with what
 * build_markdown_preview returns. The later ones pass a document to show_markdown_view inside a
 * HeadlessUi and read the drawn texts, positions and colours back from the frame. The parse needs
 * no ImGui context, while drawing happens only inside a frame of the test window.
 */
#include "quorvel/desktop/files/editor/markdown_preview.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

MdSpan plain(std::string text) {
  return {.text = std::move(text)};
}

// The defaults describe an ordinary paragraph, so a case spells out only what differs. The
// arguments go by position: {}, 0, false, 2 after the spans means no prefix, depth 0, not quoted,
// heading level 2.
MdBlock text_block(std::vector<MdSpan> spans, std::string prefix = {}, std::uint64_t depth = 0,
                   bool quoted = false, std::uint8_t heading = 0) {
  return {MdBlock::Text{std::move(spans), std::move(prefix), depth, quoted, heading}};
}

TEST(MarkdownPreview, TextBecomesTheBlocksAndSpansOfThePreview) {
  struct Case {
    const char* what;
    const char* markdown;
    std::vector<MdBlock> blocks;
  };
  // Spans are expected as the parser hands them over, without joining neighbours: "one\ntwo" gives
  // "one", " " and "two". Ordered items count up from the first number only, so 3, 4, 9 come out
  // as "3.", "4.", "5.". An open task has two spaces between its brackets in the prefix, where the
  // source has one.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"heading and paragraph",
       "## Setup\n\nRun it.",
       {text_block({plain("Setup")}, {}, 0, false, 2), text_block({plain("Run it.")})}},
      {"flags and a link, one span each, not merged",
       "a **b** *c* ~~d~~ `e` [f](https://x.org/f)",
       {text_block({plain("a "),
                    {.text = "b", .bold = true},
                    plain(" "),
                    {.text = "c", .italic = true},
                    plain(" "),
                    {.text = "d", .strikethrough = true},
                    plain(" "),
                    {.text = "e", .code = true},
                    plain(" "),
                    {.text = "f", .link = "https://x.org/f"}})}},
      {"bold inside a link keeps both",
       "[**go**](/local/path)",
       {text_block({{.text = "go", .link = "/local/path", .bold = true}})}},
      {"soft and hard line breaks",
       "one\ntwo  \nthree",
       {text_block({plain("one"), plain(" "), plain("two"), plain("\n"), plain("three")})}},
      {"done and open tasks",
       "- [x] done\n- [ ] open",
       {text_block({plain("done")}, "[x]", 1), text_block({plain("open")}, "[  ]", 1)}},
      {"an ordered list from 3",
       "3. c\n4. d\n9. e",
       {text_block({plain("c")}, "3.", 1), text_block({plain("d")}, "4.", 1),
        text_block({plain("e")}, "5.", 1)}},
      {"a nested list",
       "- outer\n  - inner",
       {text_block({plain("outer")}, "\u2022", 1), text_block({plain("inner")}, "\u2022", 2)}},
      {"an empty item keeps its marker",
       "- \n- b",
       {text_block({}, "\u2022", 1), text_block({plain("b")}, "\u2022", 1)}},
      {"a quote",
       "> said\n\nafter",
       {text_block({plain("said")}, {}, 0, true), text_block({plain("after")})}},
      {"a code block loses its trailing blank lines",
       "```\nline 1\n  line 2\n\n\n```\n",
       {{MdBlock::Code{"line 1\n  line 2"}}}},
      {"an indented code block", "    x = 1\n", {{MdBlock::Code{"x = 1"}}}},
      {"a rule between paragraphs",
       "a\n\n---\n\nb",
       {text_block({plain("a")}), {MdBlock::Rule{}}, text_block({plain("b")})}},
      {"cells hold the text, without its boldness",
       "| Name | Size |\n|---|---|\n| **a.txt** | 3 |\n",
       {{MdBlock::Table{{{"Name", "Size"}, {"a.txt", "3"}}}}}},
      {"a picture is its description",
       "![logo](logo.png)",
       {text_block({plain("Picture: "), plain("logo")})}},
      {"entities read as their characters",
       "a &amp; b &#x263A; &bogus;",
       {text_block({plain("a "), plain("&"), plain(" b "), plain("\u263A"), plain(" "),
                    plain("&bogus;")})}},
      {"HTML is left out",
       "<div>\nhidden\n</div>\n\nshown <b>x</b>",
       {text_block({plain("shown "), plain("x")})}},
      {"math is not read", "costs $x$ now", {text_block({plain("costs $x$ now")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole document is compared, so an extra empty block or a span split in another place
    // fails the case as surely as a wrong text does.
    EXPECT_EQ(build_markdown_preview(c.markdown), MdDoc{c.blocks});
  }
}

TEST(MarkdownPreview, ANestedItemStands22PointsFurtherInThanItsParent) {
  const MdDoc doc = build_markdown_preview("- outer\n  - inner\n\n> quoted");
  ASSERT_EQ(doc.blocks.size(), 3u);
  const auto& outer = std::get<MdBlock::Text>(doc.blocks[0].value);
  const auto& inner = std::get<MdBlock::Text>(doc.blocks[1].value);
  const auto& quoted = std::get<MdBlock::Text>(doc.blocks[2].value);
  // The first level stands at 24 and the next at 24 + 22 = 46. The quote has depth 0, and its 16
  // comes from being quoted.
  EXPECT_FLOAT_EQ(text_block_indent(inner) - text_block_indent(outer), 22);
  EXPECT_FLOAT_EQ(text_block_indent(outer), 24);
  EXPECT_FLOAT_EQ(text_block_indent(quoted), 16);

  testing::HeadlessUi ui(ImVec2(700, 400));
  const auto page = [&] {
    (void)show_markdown_view("preview", doc);
  };
  // Positions are read after a second frame, because ImGui lays out some things from sizes
  // measured in the frame before.
  ui.frame(page);
  ui.frame(page);
  const auto outer_text = ui.find_text("outer");
  const auto inner_text = ui.find_text("inner");
  ASSERT_TRUE(outer_text && inner_text);
  EXPECT_NEAR(inner_text->min.x - outer_text->min.x, 22, 0.5);
  const auto markers = ui.find_texts("\u2022");
  // One bullet for each of the two items; the check also guards the index below.
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].colour, kit::opaque(152, 161, 179));
  // The marker hangs in the indent: the text starts 24 to the right of its bullet, the same
  // distance as the outer block's indent.
  EXPECT_NEAR(outer_text->min.x - markers[0].min.x, 24, 0.5);
}

TEST(MarkdownPreview, AnEmptyDocumentSaysSo) {
  testing::HeadlessUi ui;
  const MdDoc doc;
  const auto page = [&] {
    (void)show_markdown_view("preview", doc);
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("This file is empty"));
}

} // namespace
} // namespace quorvel::desktop
