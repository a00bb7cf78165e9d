/*
 * Runs the file dialogs through DialogUi and checks their looks, their focus and the requests they
 * raise. A test owns the dialog's state struct; the draw function reads it in each frame and
 * writes requests such as `confirm`, `cancel` or `choice` back into it. These requests differ in
 * how long they last: some are written anew in each frame, others stay until the caller clears
 * them. For this reason several tests read a request right after the frame of the click or key, or
 * gather it over frames in a variable of their own.
 */
#include "quorvel/desktop/dialogs/file_dialogs.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::dialogs_test {
namespace {

// Stands in for the content between title and buttons where a test needs none.
const auto NO_BODY = [] {
};

// Whether the spinner's arc turns right of `label`: ACCENT there, where no button is.
bool spins_after(const DialogUi& ui, const std::string& label) {
  const auto drawn = ui.ui.find_text(label);
  EXPECT_TRUE(drawn) << label;
  // Colour alone is not enough to find the arc, since other parts of a dialog may be drawn in
  // ACCENT too; the position decides.
  const std::vector<ImDrawVert> accent = ui.ui.vertices_in(kit::ACCENT);
  // A vertex counts from more than 20 pixels right of the label's text: with a label ending at x =
  // 700 it must lie beyond 720. A missing label gives false besides failing the expectation above.
  return drawn && std::ranges::any_of(
                      accent, [&](const ImDrawVert& v) { return v.pos.x > drawn->max.x + 20; });
}

// A label drawn in a dimmed (disabled) scope.
bool greyed(const DialogUi& ui, const std::string& label) {
  const auto colour = ui.colour_of(label);
  EXPECT_TRUE(colour) << label;
  // Dimming lowers the alpha, so a colour that is not fully opaque counts as greyed. A missing
  // label gives false and fails above, so a misspelt label cannot pass unnoticed as an enabled
  // button.
  return colour && colour->a < 255;
}

// Every dialog of the page: its title, width and buttons in their styles, and a click beside
// it that closes it without any request.
TEST(FileDialogs, EachShowsItsTitleWidthAndButtonsAndAClickBesideRaisesNothing) {
  // The closures refer to the dialogs declared below by reference, so those must live until the
  // loop over the cases has ended.
  struct Case {
    const char* title;
    float width;
    std::vector<std::pair<const char*, kit::Colour>> buttons;
    // Draws the dialog, returns whether it stays.
    std::function<bool()> show;
    // Whether any request was raised.
    std::function<bool()> raised;
  };
  // The password is filled in because an empty one greys "Continue", and its colour would then no
  // longer equal ON_ACCENT.
  AdminPasswordDialog admin{.password = "pw"};
  FileNameDialog name{.label = RENAME};
  // Two different folders and a finished listing keep "Move here" enabled, which the exact colour
  // check needs.
  FileMoveDialog move{
      .source_folder = "/srv", .shown_folder = "/srv/old", .listing = FolderListing::Listed};
  FileDeleteDialog remove;
  FileExistsDialog exists{.file = 7};
  EditorQuestionDialog conflict{.mode = EditorQuestion::Conflict};
  EditorQuestionDialog unsaved{.mode = EditorQuestion::Unsaved};
  // Percent signs and braces in names must reach the title unchanged, so the names here hold both
  // kinds of placeholder.
  const std::string rename = rename_title("%s {} notes.txt");
  const std::string move_title = file_move_title(3, "ignored");
  const std::string delete_title = file_delete_title(1, "a {0}.txt");
  const Case cases[] = {
      {"Administrator on nas %d {}",
       440,
       {{"Continue", kit::ON_ACCENT}, {"Cancel", kit::TEXT}},
       [&] { return show_admin_password_dialog(admin, "nas %d {}", NO_BODY); },
       [&] {
         return admin.proceed || admin.cancel;
       }},
      {"Rename \u201c%s {} notes.txt\u201d",
       440,
       {{"Rename", kit::ON_ACCENT}, {"Cancel", kit::TEXT}},
       [&] { return show_file_name_dialog(name, rename, NO_BODY); },
       [&] {
         return name.confirm || name.cancel;
       }},
      {"Move 3 items to",
       520,
       {{"Move here", kit::ON_ACCENT}, {"Cancel", kit::TEXT}},
       [&] { return show_file_move_dialog(move, move_title, NO_BODY); },
       [&] {
         return move.confirm || move.cancel;
       }},
      {"Delete \u201ca {0}.txt\u201d?",
       440,
       {{"Delete", kit::RED}, {"Cancel", kit::TEXT}},
       [&] { return show_file_delete_dialog(remove, delete_title, NO_BODY); },
       [&] {
         return remove.remove || remove.second;
       }},
      {"This file already exists",
       480,
       {{"Keep both", kit::ON_ACCENT}, {"Replace", kit::TEXT}, {"Skip", kit::TEXT}},
       [&] { return show_file_exists_dialog(exists, NO_BODY); },
       [&] {
         return exists.choice.has_value();
       }},
      {"The file was changed in the meantime",
       480,
       {{"Replace it with mine", kit::RED},
        {"Load it and lose mine", kit::TEXT},
        {"Cancel", kit::TEXT}},
       [&] { return show_editor_question_dialog(conflict, "notes.md", NO_BODY); },
       [&] {
         return conflict.first || conflict.second || conflict.cancel;
       }},
      {"Save your changes to \u201cnotes {}.md\u201d?",
       480,
       {{"Save", kit::ON_ACCENT}, {"Don\u2019t save", kit::TEXT}, {"Cancel", kit::TEXT}},
       [&] { return show_editor_question_dialog(unsaved, "notes {}.md", NO_BODY); },
       [&] {
         return unsaved.first || unsaved.second || unsaved.cancel;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    bool closed = false;
    // Calls `show` first so that the dialog is drawn in each frame even after it has closed; with
    // `closed` in front the call would be skipped. Once true, `closed` stays true over the frames
    // that follow.
    DialogUi ui([&] { closed = !c.show() || closed; });
    EXPECT_TRUE(ui.shows(c.title));
    EXPECT_NEAR(ui.dialog_width(), c.width, 1);
    // Carries the centre of the previous button, so the order in the table is also the order on
    // the screen.
    float left = 0;
    for (const auto& [label, colour] : c.buttons) {
      EXPECT_EQ(ui.colour_of(label), colour) << label;
      const float x = ui.centre_of(label).x;
      EXPECT_GT(x, left) << label << " stands left to right";
      left = x;
    }
    bool raised = false;
    EXPECT_FALSE(closed);
    // Read right after the frame of the press, before later frames could overwrite a request that
    // was raised by mistake.
    ui.click_beside([&] { raised = c.raised(); });
    EXPECT_TRUE(closed);
    EXPECT_FALSE(raised);
  }
  // One item is named in the title, several are only counted: 1 gives the quoted name, 12 gives
  // "12 items" and drops the name.
  EXPECT_EQ(file_move_title(1, "photos"), "Move \u201cphotos\u201d to");
  EXPECT_EQ(file_delete_title(12, "x"), "Delete 12 items?");
}

TEST(FileDialogs, ContinueNeedsAPasswordAndIsRaisedByItsClickOrTheBody) {
  AdminPasswordDialog dialog;
  bool body_confirms = false;
  DialogUi ui([&] {
    show_admin_password_dialog(dialog, "nas", [&] {
      // Plays a body that confirms by itself, as a password field does on Enter.
      if (body_confirms) {
        dialog.proceed = true;
      }
    });
  });
  EXPECT_TRUE(greyed(ui, "Continue"));
  ui.click("Continue");
  EXPECT_FALSE(dialog.proceed);
  // Enter in the empty field: the body raises it, the row lets nothing through.
  body_confirms = true;
  ui.frame();
  EXPECT_FALSE(dialog.proceed);
  // Must be off before the password is filled in; otherwise the body would raise the request in
  // the next frame and the click below would prove nothing.
  body_confirms = false;

  dialog.password = "s3cret";
  ui.frame();
  EXPECT_FALSE(greyed(ui, "Continue"));
  ui.click("Continue");
  EXPECT_TRUE(dialog.proceed);
  ui.frame();
  EXPECT_TRUE(dialog.proceed) << "raised, not set: it stays for the page to take";
  // Takes the request as the page would. Without this, the last check could not tell an old
  // request from one raised by "Cancel".
  dialog.proceed = false;
  ui.click("Cancel");
  EXPECT_TRUE(dialog.cancel);
  EXPECT_FALSE(dialog.proceed);
}

TEST(FileDialogs, TheNameButtonWaitsForAGoodNameAndForTheRunningActionWhichSpins) {
  struct Case {
    const char* what;
    std::optional<std::string> problem;
    bool busy;
    bool confirms;
  };
  const Case cases[] = {
      {"a good name", std::nullopt, false, true},
      {"a name with a problem", "A name cannot hold \u201c/\u201d.", false, false},
      {"running", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileNameDialog dialog{.problem = c.problem, .busy = c.busy, .label = CREATE};
    DialogUi ui([&] { show_file_name_dialog(dialog, NEW_FOLDER_TITLE, NO_BODY); });
    EXPECT_TRUE(ui.shows("New folder"));
    // A problem with the name and a running action grey the button alike; only the running action
    // also spins, as checked below.
    EXPECT_EQ(greyed(ui, "Create"), !c.confirms);
    ui.click("Create");
    EXPECT_EQ(dialog.confirm, c.confirms);
    EXPECT_EQ(spins_after(ui, "Cancel"), c.busy);
    // Runs in the three cases alike, so "Cancel" must work even while the action is busy.
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
  }
}

TEST(FileDialogs, MoveHereIsRefusedWhereTheEntriesCannotGo) {
  struct Case {
    const char* what;
    const char* source;
    const char* shown;
    FolderListing listing;
    bool forbidden;
    bool busy;
    bool moves;
  };
  // The folders are compared as exact text: "/srv/a" onto itself is refused, but "/srv/a/" and
  // "/srv/A" pass as other folders. A listing still loading does not hold the move back, while a
  // failed one does.
  const Case cases[] = {
      {"another folder", "/srv/a", "/srv/b", FolderListing::Listed, false, false, true},
      {"still loading", "/srv/a", "/srv/b", FolderListing::Loading, false, false, true},
      {"the very folder", "/srv/a", "/srv/a", FolderListing::Listed, false, false, false},
      {"the folder with a slash", "/srv/a", "/srv/a/", FolderListing::Listed, false, false, true},
      {"the folder in other case", "/srv/a", "/srv/A", FolderListing::Listed, false, false, true},
      {"a folder that could not be read", "/srv/a", "/srv/b", FolderListing::Failed, false, false,
       false},
      {"forbidden by the body", "/srv/a", "/srv/a/inner", FolderListing::Listed, true, false,
       false},
      {"while the move runs", "/srv/a", "/srv/b", FolderListing::Listed, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileMoveDialog dialog{.source_folder = c.source,
                          .shown_folder = c.shown,
                          .listing = c.listing,
                          .destination_forbidden = c.forbidden,
                          .busy = c.busy};
    DialogUi ui([&] { show_file_move_dialog(dialog, file_move_title(2, ""), NO_BODY); });
    EXPECT_EQ(greyed(ui, "Move here"), !c.moves);
    bool confirmed = false;
    ui.click("Move here", [&] { confirmed = dialog.confirm; });
    EXPECT_EQ(confirmed, c.moves);
    // One more frame without a click, after which the request must be gone although nobody cleared
    // it.
    ui.frame();
    EXPECT_FALSE(dialog.confirm) << "set afresh every frame";
    EXPECT_EQ(spins_after(ui, "Cancel"), c.busy);
  }
}

TEST(FileDialogs, TheDeleteDialogOpensOnCancelSoThatSpaceOrEnterRightAwayDeletesNothing) {
  for (const ImGuiKey_ key : {ImGuiKey_Space, ImGuiKey_Enter}) {
    SCOPED_TRACE(key == ImGuiKey_Space ? "Space" : "Enter");
    FileDeleteDialog dialog;
    // Gathered over the frames because `ui.key` draws more of them after the press, and the
    // dialog's own fields may be false again by then.
    bool removed = false;
    bool second = false;
    DialogUi ui([&] {
      show_file_delete_dialog(dialog, file_delete_title(2, ""), NO_BODY);
      removed = removed || dialog.remove;
      second = second || dialog.second;
    });
    // Already set by the frames that DialogUi draws while the dialog opens, so the key below meets
    // a focused "Cancel".
    EXPECT_TRUE(dialog.focus_given);
    ui.key(key);
    EXPECT_TRUE(second);
    EXPECT_FALSE(removed);
  }
  // Moved away with Tab, the focus is not taken back on later frames.
  FileDeleteDialog dialog;
  bool removed = false;
  DialogUi ui([&] {
    show_file_delete_dialog(dialog, file_delete_title(2, ""), NO_BODY);
    removed = removed || dialog.remove;
  });
  ui.key(ImGuiKey_Tab);
  // Gives the dialog a further frame in which it could pull the focus back. If it did, Space would
  // press "Cancel" and `removed` would stay false.
  ui.frame();
  ui.key(ImGuiKey_Space);
  EXPECT_TRUE(removed);
}

TEST(FileDialogs, WhileTheDeletionRunsItsButtonIsGreyedAndCloseOnlyEndsTheDialog) {
  FileDeleteDialog dialog;
  DialogUi ui([&] { show_file_delete_dialog(dialog, "Delete \u201cnotes\u201d?", NO_BODY); });
  ui.click("Delete");
  EXPECT_TRUE(dialog.remove);
  EXPECT_FALSE(dialog.second);
  // Set by the test, as the page would do once it has taken the request; the dialog does not
  // become busy through the click itself.
  dialog.busy = true;
  ui.frame();
  // The title still begins with "Delete", so this relies on the lookup matching a whole drawn text
  // and not a part of it.
  EXPECT_FALSE(ui.shows("Delete"));
  EXPECT_FALSE(ui.shows("Cancel"));
  EXPECT_TRUE(greyed(ui, "Deleting\u2026"));
  ui.click("Deleting\u2026");
  EXPECT_FALSE(dialog.remove);
  ui.click("Close");
  // "Close" raises the same field as "Cancel" did, so a caller handles both as the end of the
  // dialog.
  EXPECT_TRUE(dialog.second);
  EXPECT_FALSE(dialog.remove);
}

TEST(FileDialogs, KeepBothTakesTheFocusOnceForEachFileAndEachClickWritesItsChoice) {
  FileExistsDialog dialog{.file = 1};
  DialogUi ui([&] { show_file_exists_dialog(dialog, NO_BODY); });
  // Remembers the file for which the focus was last given, so a later frame with the same file
  // leaves the focus where the person put it.
  EXPECT_EQ(dialog.focused_for, std::optional<std::uint64_t>(1));
  ui.frame();
  EXPECT_FALSE(dialog.choice) << "written only by a click";
  ui.key(ImGuiKey_Space);
  EXPECT_EQ(dialog.choice, ExistingFile::KeepBoth);
  // The person moves on to "Replace": the same file keeps that focus.
  ui.key(ImGuiKey_Tab);
  ui.key(ImGuiKey_Space);
  EXPECT_EQ(dialog.choice, ExistingFile::Replace);
  // The next conflicting file gives the focus to "Keep both" again.
  dialog.file = 2;
  dialog.choice.reset();
  // The dialog now sees file 2 while `focused_for` still holds 1, and this difference makes it
  // give the focus anew.
  ui.frame();
  ui.key(ImGuiKey_Space);
  EXPECT_EQ(dialog.choice, ExistingFile::KeepBoth);

  struct Case {
    const char* label;
    ExistingFile choice;
    // Pins the numbers behind the choices, which do not follow the order of the buttons: "Keep
    // both" stands first but is 1, and "Replace" is 0. Reordering the enum fails here.
    std::uint8_t value;
  };
  const Case cases[] = {
      {"Keep both", ExistingFile::KeepBoth, 1},
      {"Replace", ExistingFile::Replace, 0},
      {"Skip", ExistingFile::Skip, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dialog.choice.reset();
    ui.click(c.label);
    EXPECT_EQ(dialog.choice, c.choice);
    EXPECT_EQ(static_cast<std::uint8_t>(*dialog.choice), c.value);
  }
}

TEST(FileDialogs, TheEditorQuestionOffersOnlyTheButtonsOfItsMode) {
  struct Case {
    EditorQuestion mode;
    const char* first;
    const char* second;
    const char* absent;
    // Whether Enter with nothing focused counts as the first button.
    bool enter_is_first;
  };
  // `absent` is the first button of the other mode. Enter saves in the unsaved question but does
  // nothing in the conflict, where the first button would overwrite the changed file.
  const Case cases[] = {
      {EditorQuestion::Conflict, "Replace it with mine", "Load it and lose mine", "Save", false},
      {EditorQuestion::Unsaved, "Save", "Don\u2019t save", "Replace it with mine", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    EditorQuestionDialog dialog{.mode = c.mode};
    DialogUi ui([&] { show_editor_question_dialog(dialog, "notes.md", NO_BODY); });
    EXPECT_FALSE(ui.shows(c.absent));
    bool entered = false;
    // Read in the callback because `key` draws two more frames after it, which clear the request.
    ui.key(ImGuiKey_Enter, [&] { entered = dialog.first; });
    EXPECT_EQ(entered, c.enter_is_first);
    ui.click(c.first);
    EXPECT_TRUE(dialog.first);
    EXPECT_FALSE(dialog.second || dialog.cancel);
    ui.click(c.second);
    EXPECT_TRUE(dialog.second);
    // No request is reset between the clicks, so this also shows that a frame clears the ones
    // raised before.
    EXPECT_FALSE(dialog.first || dialog.cancel);
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
    EXPECT_FALSE(dialog.first || dialog.second);
  }
}

TEST(FileDialogs, EnterInAFocusedFieldOfTheUnsavedQuestionDoesNotSave) {
  EditorQuestionDialog dialog{.mode = EditorQuestion::Unsaved};
  std::string note;
  // Lets the body ask for the focus once only. The frames drawn while the dialog opens are enough
  // for the field to hold it before Enter arrives.
  bool focus = true;
  DialogUi ui([&] {
    show_editor_question_dialog(dialog, "notes.md", [&] {
      if (focus) {
        ImGui::SetKeyboardFocusHere();
        focus = false;
      }
      kit::add_text_field(note, "");
    });
  });
  bool saved = false;
  ui.key(ImGuiKey_Enter, [&] { saved = dialog.first; });
  EXPECT_FALSE(saved);
}

} // namespace
} // namespace quorvel::desktop::dialogs_test
