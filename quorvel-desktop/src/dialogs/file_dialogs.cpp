#include "quorvel/desktop/dialogs/file_dialogs.h"

#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"

#include "dialog_frame.h"

#include <fmt/format.h>

namespace quorvel::desktop {

namespace {

using dialogs_detail::next_in_row;
using dialogs_detail::show_dialog_with_row;

bool secondary_clicked(std::string_view label) {
  return kit::add_filled_button(kit::NO_ICON, label, kit::SECONDARY_BUTTON).clicked;
}

// "Cancel", then the spinner while the page's action runs.
void show_cancel_and_spinner(bool busy, bool& cancel) {
  next_in_row();
  cancel = secondary_clicked(CANCEL);
  if (busy) {
    next_in_row();
    kit::show_dialog_spinner();
  }
}

// The name goes in as an argument: a name from another machine is never read as a format.
std::string of_entries(std::size_t count, std::string_view name, std::string_view one,
                       std::string_view many) {
  if (count == 1) {
    return fmt::format(fmt::runtime(one), name);
  }
  return fmt::format(fmt::runtime(many), count);
}

} // namespace

bool show_admin_password_dialog(AdminPasswordDialog& dialog, std::string_view machine,
                                const std::function<void()>& body) {
  const std::string title = fmt::format(fmt::runtime(ADMIN_PASSWORD_TITLE), machine);
  return show_dialog_with_row(ADMIN_PASSWORD_ID, title, ADMIN_PASSWORD_WIDTH, body, [&] {
    const bool typed = !dialog.password.empty();
    const bool clicked =
        kit::add_enabled_button(typed, kit::NO_ICON, CONTINUE, kit::PRIMARY_BUTTON).clicked;
    // An empty password is never sent, also not by Enter in the body's field.
    dialog.proceed = typed && (dialog.proceed || clicked);
    next_in_row();
    dialog.cancel = secondary_clicked(CANCEL);
  });
}

bool show_file_name_dialog(FileNameDialog& dialog, std::string_view title,
                           const std::function<void()>& body) {
  return show_dialog_with_row(FILE_NAME_ID, title, FILE_NAME_WIDTH, body, [&] {
    const bool enabled = !dialog.problem && !dialog.busy;
    if (kit::add_enabled_button(enabled, kit::NO_ICON, dialog.label, kit::PRIMARY_BUTTON).clicked) {
      dialog.confirm = true;
    }
    show_cancel_and_spinner(dialog.busy, dialog.cancel);
  });
}

std::string rename_title(std::string_view name) {
  return fmt::format(fmt::runtime(RENAME_TITLE), name);
}

bool show_file_move_dialog(FileMoveDialog& dialog, std::string_view title,
                           const std::function<void()>& body) {
  return show_dialog_with_row(FILE_MOVE_ID, title, FILE_MOVE_WIDTH, body, [&] {
    const bool enabled = dialog.listing != FolderListing::Failed && !dialog.destination_forbidden &&
                         dialog.shown_folder != dialog.source_folder && !dialog.busy;
    dialog.confirm =
        kit::add_enabled_button(enabled, kit::NO_ICON, MOVE_HERE, kit::PRIMARY_BUTTON).clicked;
    show_cancel_and_spinner(dialog.busy, dialog.cancel);
  });
}

std::string file_move_title(std::size_t count, std::string_view name) {
  return of_entries(count, name, MOVE_ONE_TITLE, MOVE_MANY_TITLE);
}

bool show_file_delete_dialog(FileDeleteDialog& dialog, std::string_view title,
                             const std::function<void()>& body) {
  return show_dialog_with_row(FILE_DELETE_ID, title, FILE_DELETE_WIDTH, body, [&] {
    kit::add_confirmation_button(!dialog.busy, dialog.busy ? DELETING : DELETE, true,
                                 dialog.remove);
    next_in_row();
    bool focus = !dialog.focus_given;
    kit::focus_once(focus);
    dialog.focus_given = true;
    dialog.second = secondary_clicked(dialog.busy ? kit::CLOSE : CANCEL);
  });
}

std::string file_delete_title(std::size_t count, std::string_view name) {
  return of_entries(count, name, DELETE_ONE_TITLE, DELETE_MANY_TITLE);
}

bool show_file_exists_dialog(FileExistsDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(FILE_EXISTS_ID, FILE_EXISTS_TITLE, FILE_EXISTS_WIDTH, body, [&] {
    kit::focus_once_for(dialog.focused_for, dialog.file);
    if (kit::add_filled_button(kit::NO_ICON, KEEP_BOTH, kit::PRIMARY_BUTTON).clicked) {
      dialog.choice = ExistingFile::KeepBoth;
    }
    next_in_row();
    if (secondary_clicked(REPLACE)) {
      dialog.choice = ExistingFile::Replace;
    }
    next_in_row();
    if (secondary_clicked(SKIP)) {
      dialog.choice = ExistingFile::Skip;
    }
  });
}

bool show_editor_question_dialog(EditorQuestionDialog& dialog, std::string_view file_name,
                                 const std::function<void()>& body) {
  const bool conflict = dialog.mode == EditorQuestion::Conflict;
  const std::string title = conflict ? std::string(CHANGED_MEANWHILE_TITLE)
                                     : fmt::format(fmt::runtime(SAVE_CHANGES_TITLE), file_name);
  return show_dialog_with_row(EDITOR_QUESTION_ID, title, EDITOR_QUESTION_WIDTH, body, [&] {
    switch (dialog.mode) {
    case EditorQuestion::Conflict:
      dialog.first =
          kit::add_filled_button(kit::NO_ICON, REPLACE_IT_WITH_MINE, kit::DANGER_BUTTON).clicked;
      next_in_row();
      dialog.second = secondary_clicked(LOAD_IT_AND_LOSE_MINE);
      break;
    case EditorQuestion::Unsaved: {
      const bool clicked = kit::add_filled_button(kit::NO_ICON, SAVE, kit::PRIMARY_BUTTON).clicked;
      dialog.first = clicked || kit::enter_pressed_with_nothing_focused();
      next_in_row();
      dialog.second = secondary_clicked(DONT_SAVE);
      break;
    }
    }
    next_in_row();
    dialog.cancel = secondary_clicked(CANCEL);
  });
}

} // namespace quorvel::desktop
