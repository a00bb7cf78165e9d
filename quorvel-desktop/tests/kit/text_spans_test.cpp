/*
 * Checks how styled text is shown: which targets may be opened, what font and colour a span gets,
 * and how spans are laid out and clicked. The first two are plain functions tested by table. The
 * rest goes through SpansUi, whose page draws the current spans and notes the target that
 * show_text_spans returns. A frame is drawn first to learn where a text stands, and only then does
 * the pointer go there.
 */
#include "quorvel/desktop/kit/text_spans.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(TextSpans, OnlyWebAndMailTargetsOpenWhateverTheirCase) {
  struct Case {
    const char* target;
    bool opens;
  };
  // A leading space or a single slash after https: is enough for a refusal, and so is another
  // scheme or none.
  const Case cases[] = {
      {"https://example.org/a", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"Http://example.org", true},
      {"mailto:ops@example.org", true},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"C:\\Windows\\system32\\cmd.exe", false},
      {"vscode://open?x", false},
      {"javascript:alert(1)", false},
      {" https://example.org", false},
      {"https:/example.org", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opens_link_target(c.target), c.opens) << c.target;
  }
}

// For the colour, a link wins over the rest, then bold or a strong paragraph gives white, even
// where a weak one would be grey. Code takes the monospace font one point below the paragraph's
// size, here 14 for 15.
TEST(TextSpans, ALooksFollowsTheParagraphAndTheSpansFlags) {
  struct Case {
    const char* what;
    TextSpan span;
    bool strong;
    bool weak;
    SpanLook look;
  };
  const Colour body = opaque(231, 234, 240);
  const Colour grey = opaque(152, 161, 179);
  const Colour white = opaque(255, 255, 255);
  const Colour link = opaque(94, 224, 192);
  const FontKey regular{FontFamily::Proportional, 15};
  const FontKey semibold{FontFamily::Semibold, 15};
  const FontKey mono{FontFamily::Monospace, 14};
  const Case cases[] = {
      {"plain", {.text = "a"}, false, false, {regular, body}},
      {"weak paragraph", {.text = "a"}, false, true, {regular, grey}},
      {"bold in a weak paragraph is white",
       {.text = "a", .bold = true},
       false,
       true,
       {semibold, white}},
      {"strong paragraph", {.text = "a"}, true, false, {semibold, white}},
      {"italic and struck",
       {.text = "a", .italic = true, .strikethrough = true},
       false,
       false,
       {regular, body, false, true, true}},
      {"code is one point smaller on its fill",
       {.text = "a", .code = true},
       false,
       false,
       {mono, body, true}},
      {"a link in code keeps the fill in the link's colour",
       {.text = "a", .link = "https://x", .code = true},
       false,
       true,
       {mono, link, true}},
      {"a bold link",
       {.text = "a", .link = "/tmp/x", .bold = true},
       false,
       false,
       {semibold, link}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(span_look(c.span, 15, c.strong, c.weak), c.look);
  }
}

// A UI whose spans can be swapped between frames. page sets clicked but never clears it, so a
// click survives the frames after it. page also captures this, so the object must stay where it
// was made.
struct SpansUi {
  HeadlessUi ui{ImVec2(600, 300)};
  std::vector<TextSpan> spans;
  std::optional<std::string> clicked;
  std::function<void()> page = [this] {
    if (auto target = show_text_spans(spans, 14.5f, false, false)) {
      clicked = target;
    }
  };
  // Needs a frame drawn beforehand. A missing text fails the test but doesn't end it; the point is
  // then (0, 0).
  ImVec2 centre_of(const std::string& text) {
    const auto drawn = ui.find_text(text);
    EXPECT_TRUE(drawn) << text;
    return drawn ? ImVec2((drawn->min.x + drawn->max.x) / 2, (drawn->min.y + drawn->max.y) / 2)
                 : ImVec2();
  }
};

TEST(TextSpans, AWebLinkIsClickedToItsTargetAsWrittenAndOtherTargetsAreOnlyShown) {
  SpansUi ui;
  ui.spans = {{.text = "Read "},
              {.text = "the notes", .link = "HTTPS://Example.org/Notes"},
              {.text = " or "},
              {.text = "the script", .link = "/usr/local/bin/run.sh"}};
  ui.ui.frame(ui.page);
  const ImVec2 web = ui.centre_of("the notes");
  const ImVec2 local = ui.centre_of("the script");
  EXPECT_EQ(ui.ui.find_text("the notes")->colour, opaque(94, 224, 192));

  // The local target goes first: clicked is never cleared, so it could no longer be expected empty
  // after the web link's click.
  ui.ui.move_mouse(local);
  ui.ui.frame(ui.page);
  ui.ui.frame(ui.page);
  EXPECT_TRUE(ui.ui.find_text("/usr/local/bin/run.sh")) << "the target as hover text";
  ui.ui.click(local, ui.page);
  ui.ui.frame(ui.page);
  EXPECT_FALSE(ui.clicked) << "a local path is never opened";

  ui.ui.move_mouse(web);
  // Two frames let the hover take effect before the hover text and the cursor are looked at.
  ui.ui.frame(ui.page);
  ui.ui.frame(ui.page);
  EXPECT_TRUE(ui.ui.find_text("HTTPS://Example.org/Notes"));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  ui.ui.click(web, ui.page);
  ui.ui.frame(ui.page);
  EXPECT_EQ(ui.clicked, "HTTPS://Example.org/Notes");
}

TEST(TextSpans, ALineBreakSpanStartsANewRowAndLongTextWraps) {
  SpansUi ui;
  ui.spans = {{.text = "first"}, {.text = "\n"}, {.text = "second"}};
  ui.ui.frame(ui.page);
  const auto first = ui.ui.find_text("first");
  const auto second = ui.ui.find_text("second");
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->min.y, first->max.y);
  EXPECT_NEAR(second->min.x, first->min.x, 0.5);

  // Two words of 60 letters don't fit side by side in 600 points, so the row breaks at the space,
  // which belongs to neither drawn text.
  ui.spans = {{.text = std::string(60, 'w') + " " + std::string(60, 'v')}};
  ui.ui.frame(ui.page);
  const auto w = ui.ui.find_text(std::string(60, 'w'));
  const auto v = ui.ui.find_text(std::string(60, 'v'));
  ASSERT_TRUE(w && v) << "two rows of one word each";
  EXPECT_GT(v->min.y, w->min.y);
}

} // namespace
} // namespace quorvel::desktop::kit
