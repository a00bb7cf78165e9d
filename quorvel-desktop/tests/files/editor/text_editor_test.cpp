/*
 * Drives the text editor's header and body inside a HeadlessUi, the way a page would call them
 * frame after frame. Editor and BodyUi hold the state that the drawing functions change, and the
 * tests look at it between frames. HeaderUi turns a label into a full mouse click, while BodyUi
 * feeds typed characters to the field. The header and the body are drawn apart, so a test of one
 * has to play the other's part by hand, as when focus_wanted is cleared.
 */
#include "quorvel/desktop/files/editor/text_editor.h"

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

ImVec2 centre(const testing::DrawnText& text) {
  return ImVec2((text.min.x + text.max.x) / 2, (text.min.y + text.max.y) / 2);
}

// The editor's state as the page keeps it, with the header drawn every frame.
struct Editor {
  // The defaults make a writable, loaded Markdown file without changes. Tests override them with
  // designated initialisers, which have to follow the order of declaration here.
  std::string file_name = "notes.md";
  bool editable = true;
  std::string text = "# Notes\n\nfirst";
  bool saving = false;
  std::optional<MarkdownPreview> preview;
  bool focus_wanted = false;
  bool is_text = true;
  bool changed = false;
  bool save_requested = false;
  bool back_requested = false;

  void header() {
    // Both requests are cleared before the draw, so a click shows in them for a single frame only.
    save_requested = false;
    back_requested = false;
    // The tests read preview, focus_wanted and the two requests from this struct after the draw,
    // so the header has to write to these fields themselves and not to copies.
    draw_editor_header_actions(EditorHeader{file_name, editable, text, saving, preview,
                                            focus_wanted, is_text, changed, save_requested,
                                            back_requested});
  }
};

struct HeaderUi {
  HeadlessUi ui{ImVec2(900, 300)};
  Editor& editor;
  // The function captures this, so a HeaderUi must stay where it was built: a copy's page would
  // still draw the first object's editor.
  std::function<void()> page = [this] {
    editor.header();
  };
  explicit HeaderUi(Editor& e) : editor(e) {
    // GetStyle needs a current ImGui context. The ui member is built before this body runs, and
    // the style is in place before the first frame is drawn.
    kit::apply_app_style(ImGui::GetStyle());
    ui.frame(page);
    ui.frame(page);
  }
  // Clicks the label; `during` runs right after the frame that reports the click.
  void click(const std::string& label, const std::function<void()>& during = {}) {
    // The position comes from the last frame drawn, so the label has to be on screen already. A
    // missing label ends this function only, and the calling test goes on.
    const auto text = ui.find_text(label);
    ASSERT_TRUE(text) << label;
    // Moving, pressing and releasing get a frame each, since ImGui reports a button click on
    // release, over the item where the press began.
    ui.move_mouse(centre(*text));
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    ui.press_mouse(false);
    ui.frame(page);
    if (during) {
      during();
    }
    // One more frame draws the outcome of the click, so the caller can look for changed labels
    // straight away.
    ui.frame(page);
  }
};

TEST(TextEditor, AMarkdownNameEndsInMdMdxOrMarkdownInAnyCase) {
  struct Case {
    const char* name;
    bool markdown;
  };
  // The last ending decides, so "a.b.md" counts and "notes.md.txt" does not. The dot is required,
  // which leaves out "md", but nothing has to stand before it, so ".md" counts.
  const Case cases[] = {
      {"README.MD", true}, {"notes.mdx", true}, {"x.Markdown", true},       {"a.b.md", true},
      {".md", true},       {"md", false},       {"notes.md.txt", false},    {"notes.mkd", false},
      {"notes.", false},   {"notes", false},    {"notes.markdowns", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_markdown_name(c.name), c.markdown) << c.name;
  }
}

TEST(TextEditor, SaveIsOfferedForWritableTextAndWorksOnlyForChangesNotBeingSaved) {
  struct Case {
    const char* what;
    bool editable;
    bool is_text;
    bool changed;
    bool saving;
    bool shown;
    bool enabled;
  };
  // Save is shown when the file is editable and held as text; it is enabled when the text is also
  // changed and no save is running.
  const Case cases[] = {
      {"unchanged", true, true, false, false, true, false},
      {"changed", true, true, true, false, true, true},
      {"changed while saving", true, true, true, true, true, false},
      {"read-only", false, true, true, false, false, false},
      {"still loading", true, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Editor editor{.file_name = "notes.txt",
                  .editable = c.editable,
                  .saving = c.saving,
                  .is_text = c.is_text,
                  .changed = c.changed};
    HeaderUi ui(editor);
    const auto save = ui.ui.find_text("Save");
    ASSERT_EQ(save.has_value(), c.shown);
    if (save) {
      // Primary when it works; secondary and dimmed when it does not.
      if (c.enabled) {
        EXPECT_EQ(save->colour, kit::ON_ACCENT);
      } else {
        EXPECT_EQ(save->colour, kit::shade(kit::MUTED, kit::DISABLED_LABEL));
        // No other part of the header may use the accent colour here, or this check would find it.
        EXPECT_FALSE(ui.ui.bounds_of(kit::ACCENT));
      }
      bool requested = false;
      // The request is read inside the callback, because the frame that follows clears it again.
      ui.click("Save", [&] { requested = editor.save_requested; });
      EXPECT_EQ(requested, c.enabled);
      if (c.enabled) {
        // The shortcut shows on hover.
        ui.ui.frame(ui.page);
        // The mouse still rests on the button after the click, so a further frame counts as
        // hovering.
        EXPECT_TRUE(ui.ui.find_text("Ctrl+S"));
      }
    }
    EXPECT_FALSE(ui.ui.find_text("Preview")) << "not a Markdown name";
    bool back = false;
    ui.click("Back to files", [&] { back = editor.back_requested; });
    EXPECT_TRUE(back);
    EXPECT_FALSE(editor.back_requested) << "written afresh every frame";
  }
}

TEST(TextEditor, ThePreviewSwitchShowsTheTextOfItsMomentAndNamesTheWayBack) {
  struct Case {
    bool editable;
    const char* back;
  };
  for (const Case& c : {Case{true, "Edit"}, Case{false, "Show text"}}) {
    SCOPED_TRACE(c.back);
    Editor editor{.file_name = "README.MD", .editable = c.editable};
    HeaderUi ui(editor);
    // The text changes after the first frames and before the click, which shows that the preview
    // is built from the text at the click.
    editor.text = "# Typed before";
    ui.click("Preview");
    ASSERT_TRUE(editor.preview);
    EXPECT_EQ(*editor.preview, build_markdown_preview("# Typed before"));
    EXPECT_TRUE(editor.focus_wanted);
    EXPECT_FALSE(ui.ui.find_text("Preview"));
    EXPECT_TRUE(ui.ui.find_text(c.back));
    // The preview stays as it was rendered while it is shown.
    editor.text = "# Typed later";
    ui.ui.frame(ui.page);
    EXPECT_EQ(*editor.preview, build_markdown_preview("# Typed before"));
    // Only the header is drawn here and no body takes the focus, so the flag is cleared by hand to
    // see the next click set it again.
    editor.focus_wanted = false;
    ui.click(c.back);
    EXPECT_FALSE(editor.preview);
    EXPECT_TRUE(editor.focus_wanted);
    ui.click("Preview");
    EXPECT_EQ(*editor.preview, build_markdown_preview("# Typed later"));
  }
  // Not while the file is not held as text.
  Editor loading{.is_text = false};
  HeaderUi ui(loading);
  // The default name is a Markdown one, so is_text alone hides the switch here.
  EXPECT_FALSE(ui.ui.find_text("Preview"));
  EXPECT_TRUE(ui.ui.find_text("Back to files"));
}

struct BodyUi {
  HeadlessUi ui{ImVec2(800, 600)};
  std::string text;
  std::optional<MarkdownPreview> preview;
  bool focus_wanted = false;
  bool editable = true;
  float height = 300;
  ImVec2 field_size;
  bool other_clicked = false;
  std::function<void()> page = [this] {
    if (ImGui::Button("elsewhere")) {
      other_clicked = true;
    }
    draw_editor_body(EditorBody{7, editable, text, preview, focus_wanted, height});
    // GetItemRectSize reports the last item submitted, so this has to come directly after the body
    // is drawn.
    field_size = ImGui::GetItemRectSize();
  };
  BodyUi() { kit::apply_app_style(ImGui::GetStyle()); }
  void type(const char* characters) {
    // GetIO belongs to the current context, so this window's context is chosen before the
    // characters are queued.
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().AddInputCharactersUTF8(characters);
    ui.frame(page);
    ui.frame(page);
  }
};

TEST(TextEditor, TheBodyTakesTheFocusOnceAndTypingChangesOnlyAWritableText) {
  for (const bool editable : {true, false}) {
    SCOPED_TRACE(editable ? "writable" : "read-only");
    BodyUi body;
    body.editable = editable;
    body.text = "hello";
    body.focus_wanted = true;
    body.ui.frame(body.page);
    body.ui.frame(body.page);
    EXPECT_FALSE(body.focus_wanted) << "taken once";
    body.type("x");
    // The caret starts at the front of the text, so the typed letter lands before "hello".
    EXPECT_EQ(body.text, editable ? "xhello" : "hello");
    // Selected and copied, also when read-only.
    ImGui::SetCurrentContext(body.ui.context());
    // Ctrl stays down over both keys: A selects everything, C copies it. Each key is released with
    // a frame of its own, so the next one is seen as a new press.
    ImGui::GetIO().KeyCtrl = true;
    for (const ImGuiKey_ key : {ImGuiKey_A, ImGuiKey_C}) {
      body.ui.press_key(key, true);
      body.ui.frame(body.page);
      body.ui.press_key(key, false);
      body.ui.frame(body.page);
    }
    ImGui::GetIO().KeyCtrl = false;
    EXPECT_STREQ(ImGui::GetClipboardText(), body.text.c_str());
    // Clicked elsewhere, the field does not take the focus back.
    const auto elsewhere = body.ui.find_text("elsewhere");
    ASSERT_TRUE(elsewhere);
    body.ui.click(centre(*elsewhere), body.page);
    EXPECT_TRUE(body.other_clicked);
    const std::string before = body.text;
    // focus_wanted is false by now, so the body has no reason to claim the keyboard, and the
    // letter must not reach even a writable text.
    body.type("y");
    EXPECT_EQ(body.text, before);
  }
}

TEST(TextEditor, AnEmptyFileFillsTheBodyAndAPreviewReplacesTheField) {
  BodyUi body;
  body.height = 260;
  body.ui.frame(body.page);
  // A body height of 260 leaves the field 256, which is 4 less; the width is the window's 800
  // without its padding on both sides.
  EXPECT_NEAR(body.field_size.y, 256, 0.5);
  EXPECT_NEAR(body.field_size.x, 800 - 2 * ImGui::GetStyle().WindowPadding.x, 1);

  body.text = "# Notes\n\nsome text";
  body.preview = build_markdown_preview(body.text);
  body.ui.frame(body.page);
  body.ui.frame(body.page);
  const auto heading = body.ui.find_text("Notes");
  ASSERT_TRUE(heading);
  // The preview stands 18 in from the body's left edge.
  EXPECT_NEAR(heading->min.x - ImGui::GetStyle().WindowPadding.x, 18, 2);
  // The hash sign tells the two views apart: the field draws the raw line "# Notes", the preview
  // only "Notes".
  EXPECT_FALSE(body.ui.find_text("# Notes")) << "no text field";
  body.preview.reset();
  body.ui.frame(body.page);
  body.ui.frame(body.page);
  EXPECT_TRUE(body.ui.find_text("# Notes"));
  EXPECT_EQ(body.text, "# Notes\n\nsome text");
}

} // namespace
} // namespace quorvel::desktop
