#pragma once
// The body of the dialog that asks for a name (a new folder, a new text file, a rename): the
// name field, why the typed name cannot be used, and the words of the last failed change. The
// dialog's frame and its buttons are `show_file_name_dialog`'s; the body keeps nothing of its
// own and writes what it found into the dialog's record for the page to act on.

#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/files/paths/file_error_text.h"
#include "quorvel/desktop/files/paths/remote_path.h"

#include <imgui.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view NAME_HINT = "Name";
// "{}" is the typed name, which an entry of the folder has already.
inline constexpr std::string_view NAME_TAKEN = "There is already \u201c{}\u201d here";

// What the body is told about the folder the name goes into.
struct NameFolder {
  // A folder's name is selected whole: its dots are no extension.
  bool whole_name = false;
  // The rules of the folder's machine. On a Windows machine names that differ only in ASCII
  // case are one name.
  files::NameRules rules = files::NameRules::Unix;
  // The old name of a rename, which the new name may keep.
  std::optional<std::string_view> old_name;
  std::span<const std::string> entry_names;
};

// Why `name` cannot be used in `folder`, or none.
std::optional<std::string> find_name_problem(std::string_view name, const NameFolder& folder);

// Where the selection of the stem of `name` ends, in characters: before the last ".", or the
// whole name when it has no "." but at its start, or `whole_name`.
std::size_t name_stem_length(std::string_view name, bool whole_name);

// Selects the stem of `name` in the field `field_id` and gives it the keyboard focus. The
// selection is put in place once the field takes the focus.
void select_name_stem(ImGuiID field_id, std::string_view name, bool whole_name);

// Each frame while the dialog is open. `initialised` false (the dialog's first frame, or a
// confirm the page refused) selects the stem and focuses the field again. Editing the name
// drops `last_change_error`. Writes `dialog.problem`, and `dialog.confirm` to whether Enter
// left the field in this frame.
void show_name_dialog_body(FileNameDialog& dialog, std::string& name_text, bool& initialised,
                           std::optional<files::FileErrorText>& last_change_error,
                           const NameFolder& folder);

} // namespace quorvel::desktop
