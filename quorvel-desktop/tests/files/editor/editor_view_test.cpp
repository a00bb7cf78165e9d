// One frame of the editor as the person sees it: Ctrl+S saves only a changed text, a file that
// cannot be opened offers the download, a file shown read only says why, a failed save shows
// its error, and the question of a changed file answers with what the buttons say.

#include "quorvel/desktop/files/editor/editor_view.h"

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

// Draws one editor again and again without a window and keeps what it asked for. The page lambda
// captures this, so the object must stay where it was built: a copy's page would still draw the
// first one.
struct EditorUi {
  HeadlessUi ui{ImVec2(1000, 700)};
  EditorState editor;
  EditorFrame last;
  std::function<void()> page = [this] {
    const EditorFrame frame = draw_editor(editor, "web-1");
    // A frame in which nothing happens returns an empty result and is skipped. Otherwise the extra
    // frames drawn after a click or key press would wipe out the answer before the test reads it.
    if (frame != EditorFrame{}) {
      last = frame;
    }
  };

  explicit EditorUi(EditorState state) : editor(std::move(state)) {
    // The style is set before the first frame, so the texts are laid out as they are in the app.
    // ui is a member and thus already built when this runs.
    kit::apply_app_style(ImGui::GetStyle());
    ui.frame(page);
    ui.frame(page);
  }

  // Finds the button by its drawn text and clicks the middle of it. A label that is not on screen
  // fails the test but ends just this helper.
  void click(const std::string& label) {
    const auto text = ui.find_text(label);
    ASSERT_TRUE(text) << label;
    ui.click(ImVec2((text->min.x + text->max.x) / 2, (text->min.y + text->max.y) / 2), page);
    ui.frame(page);
  }

  // Press and release go into separate frames, so the key is seen going down and is up again
  // before the next input.
  void press_ctrl_s() {
    const KeyModifiers ctrl{.ctrl = true, .command = true};
    ui.add_input(InputEvent{input_event::Key{TerminalKey::S, ctrl, true}});
    ui.frame(page);
    ui.add_input(InputEvent{input_event::Key{TerminalKey::S, ctrl, false}});
    ui.frame(page);
  }
};

// Brings an editor to the loaded state without an agent, with no mark and plain LF ends.
EditorState loaded(std::string text, bool writable = true) {
  EditorState editor = new_editor_state("/srv/notes.txt", writable);
  apply_load_outcome(editor, EditorLoadOutcome{LoadedText{{std::move(text), false, false}, {}}},
                     "web-1");
  return editor;
}

TEST(EditorView, CtrlSSavesOnlyAChangedText) {
  EditorUi unchanged(loaded("a"));
  unchanged.press_ctrl_s();
  // Nothing was asked in any frame, so last still has its default values.
  EXPECT_FALSE(unchanged.last.asked.save);
  EXPECT_TRUE(unchanged.ui.find_text("/srv/notes.txt on web-1"));

  EditorUi changed(loaded("a"));
  // The text is changed behind the view's back, so one more frame is drawn before the subtitle is
  // looked up.
  changed.editor.current.text = "b";
  changed.ui.frame(changed.page);
  EXPECT_TRUE(changed.ui.find_text("/srv/notes.txt on web-1 \u00B7 Not saved yet"));
  changed.press_ctrl_s();
  EXPECT_TRUE(changed.last.asked.save);
  // The shortcut asks for a normal save. Force comes from the answer to the conflict question.
  EXPECT_FALSE(changed.last.asked.force);
}

TEST(EditorView, AFileThatIsNotTextOffersTheDownloadAndBackClosesAtOnce) {
  EditorState editor = new_editor_state("/srv/photo.txt", true);
  apply_load_outcome(editor, EditorLoadOutcome{FileNotText{}}, "web-1");
  EditorUi ui(std::move(editor));
  EXPECT_TRUE(ui.ui.find_text("This file does not hold text"));
  EXPECT_TRUE(ui.ui.find_text("Download it to open it with another program."));
  ui.click("Download\u2026");
  EXPECT_EQ(ui.last.asked.exit, EditorExit::CloseAndDownload);
  // Emptied between the clicks, so the next check cannot see the answer of the first one.
  ui.last = {};
  ui.click("Back to files");
  EXPECT_EQ(ui.last.asked.exit, EditorExit::Close);
  // A file that never loaded has no text to lose, so going back asks nothing.
  EXPECT_FALSE(ui.editor.question);
}

TEST(EditorView, AFailedReadOffersToTryAgain) {
  EditorState editor = new_editor_state("/srv/notes.txt", true);
  // Here the load fails as a whole, unlike a file that arrived but is not text. The raw error is
  // turned into a message that names the machine, and trying again can help.
  apply_load_outcome(
      editor, base::Result<EditorLoadOutcome>(base::Error("connecting to the agent: timed out")),
      "web-1");
  EditorUi ui(std::move(editor));
  EXPECT_TRUE(ui.ui.find_text("web-1 is not answering"));
  EXPECT_TRUE(ui.ui.find_text(
      "Check that it is switched on and connected to the internet, then try again."));
  ui.click("Try again");
  EXPECT_TRUE(ui.last.asked.reload);
}

TEST(EditorView, CharactersTheFieldCannotKeepShowTheAmberNoteAndNoSave) {
  // loaded() makes the file writable, so the note and the absent Save button are due to the
  // character alone.
  EditorUi ui(loaded("smile \xF0\x9F\x98\x80"));
  const auto note =
      ui.ui.find_text("This file has characters the editor cannot keep, so it opens read only.");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->colour, kit::AMBER);
  EXPECT_TRUE(ui.ui.find_text("/srv/notes.txt on web-1 \u00B7 Read only"));
  EXPECT_FALSE(ui.ui.find_text("Save"));
}

TEST(EditorView, ASaveErrorStandsAboveTheBodyInRed) {
  EditorState editor = loaded("a");
  // The error is stored without a full stop and the view adds it, which is why the text looked up
  // below ends with one.
  editor.save_error = files::FileErrorText{"The file has become too large to be replaced here", {}};
  EditorUi ui(std::move(editor));
  const auto error = ui.ui.find_text("The file has become too large to be replaced here.");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->colour, kit::RED);
}

TEST(EditorView, TheChangedFileQuestionIsAnsweredByItsButtons) {
  struct Case {
    const char* button;
    EditorAsked asked;
  };
  // Cancel asks for nothing, so its expected value is the default one that last starts with.
  const Case cases[] = {
      {"Replace it with mine", {.save = true, .force = true}},
      {"Load it and lose mine", {.reload = true}},
      {"Cancel", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    EditorState editor = loaded("a");
    editor.current.text = "b";
    // Set before the first frame, so the dialog is already on screen when the button is looked
    // for.
    editor.question = EditorQuestion::Conflict;
    EditorUi ui(std::move(editor));
    EXPECT_TRUE(ui.ui.find_text("The file was changed in the meantime"));
    ui.click(c.button);
    EXPECT_EQ(ui.last.asked, c.asked);
    // Checked for Cancel too: there an empty answer alone would not show that the click had
    // reached the button.
    EXPECT_FALSE(ui.editor.question);
  }
}

} // namespace
} // namespace quorvel::desktop
