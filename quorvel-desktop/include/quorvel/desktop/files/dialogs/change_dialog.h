#pragma once
// The dialogs that change a machine's files: a new folder or text file, a new name, where
// entries move, whether they are deleted. Each checks what is typed, sends its change to a change
// batch and stays open until the change is done; a failure stays in the dialog, or, when the
// person closed the dialog while the change ran, comes back as a toast.
//
//     page action  new_entry_dialog / rename_dialog / move_dialog / delete_dialog
//     every frame  show_change_dialog -> ChangeDialogAsked (close, reload, open, toast)

#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/changes/change_batch.h"
#include "quorvel/desktop/files/paths/entry_order.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/base/clock.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// The names a new entry starts with.
inline constexpr std::string_view NEW_FOLDER_NAME = "New folder";
inline constexpr std::string_view NEW_TEXT_FILE_NAME = "New file.txt";

inline constexpr std::string_view UP_ONE_FOLDER = "Up one folder";
inline constexpr std::string_view FOLDER_HINT = "Folder";

// "{}" are the machine's name and one of the folder warnings below, or nothing.
inline constexpr std::string_view DELETED_FOR_GOOD =
    "It is deleted from {} for good. It does not go to the Trash or Recycle Bin.{}";
inline constexpr std::string_view ONE_FOLDER_DELETED_TOO =
    " Everything in this folder is deleted too.";
inline constexpr std::string_view SELECTED_FOLDERS_DELETED_TOO =
    " Everything in the selected folders is deleted too.";
// The last of the names listed; "{}" is how many are not.
inline constexpr std::string_view MORE_NAMES = "{} more";
inline constexpr std::size_t DELETE_NAMES_LISTED = 5;

namespace change_kind {
struct NewEntry {
  bool is_folder = false;
};
struct Rename {
  std::string old_name;
  bool is_folder = false;
};
struct Move {
  std::vector<std::string> names;
  // The dialog's own browser of the same machine: the destination is the folder it shows.
  files::FolderBrowser browser;
  // The folder field's text while the person edits it; the browser's folder otherwise.
  std::string destination_text;
  bool editing = false;
};
struct Delete {
  std::vector<std::string> names;
  std::uint64_t folder_count = 0;
  FileDeleteDialog row;
};
} // namespace change_kind

using ChangeKind = std::variant<change_kind::NewEntry, change_kind::Rename, change_kind::Move,
                                change_kind::Delete>;

struct ChangeDialog {
  ChangeKind kind;
  // A copy of the page's target: the password with it is that of administrator mode.
  files::MachineTarget machine;
  // The folder the change happens in.
  std::string folder;
  // The typed name (new entry, rename).
  std::string name;
  // The name field has taken the focus once.
  bool focused = false;
  // The explained failure of the last attempt.
  std::optional<files::FileErrorText> error;
  std::optional<StartedTypedAction<ChangeOutcome>> in_flight;
  // The person closed the dialog while its change was under way.
  bool hidden = false;
};

ChangeDialog new_entry_dialog(files::MachineTarget machine, std::string folder, bool is_folder);
ChangeDialog rename_dialog(files::MachineTarget machine, std::string folder, std::string old_name,
                           bool is_folder);
// Its browser starts listing `folder` at once.
ChangeDialog move_dialog(files::MachineTarget machine, std::string folder,
                         std::vector<std::string> names, const files::FolderLoader& loader,
                         base::Clock::time_point now);
ChangeDialog delete_dialog(files::MachineTarget machine, std::string folder,
                           std::vector<std::string> names, std::uint64_t folder_count);

// What the dialogs need of the page each frame.
struct ChangeDialogContext {
  ActionRunner runner;
  // How changes reach the dialog's machine.
  std::function<ChangeSender(const files::MachineTarget&)> sender;
  // For the move dialog's browser.
  const files::FolderLoader* loader = nullptr;
  files::SortSetting sort;
  // The current listing of the dialog's folder, which a typed name must not clash with.
  std::span<const files::ListedEntry> entries;
};

struct ChangeDialogAsked {
  // The dialog is done: the page drops it.
  bool close = false;
  // The change finished (with or without failures): the folders whose views reload.
  std::vector<std::string> changed_folders;
  // The outcome of the finished change, for administrator mode's end on a refusal.
  std::optional<ChangeOutcome> outcome;
  // A text file was created: the page opens it in the editor.
  std::optional<std::string> open_text_file;
  // The failure of a change whose dialog was hidden, as the text of a red toast.
  std::optional<std::string> failure_toast;
};

// The dialog's delete sentence: the permanence and the folder warning.
std::string deleted_for_good_text(std::string_view machine_name, std::size_t names,
                                  std::uint64_t folder_count);
// The first DELETE_NAMES_LISTED names in a sentence, the others counted.
std::string listed_names_text(std::span<const std::string> names);

// Takes the outcome of the change in flight, then draws the dialog (unless hidden).
ChangeDialogAsked show_change_dialog(ChangeDialog& dialog, const ChangeDialogContext& context);

} // namespace quorvel::desktop
