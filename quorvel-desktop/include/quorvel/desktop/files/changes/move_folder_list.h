#pragma once
// The list in the middle of the "Move to…" dialog: the folders of the folder the dialog lists,
// one row each; a click opens that folder in the dialog. A folder that is itself being moved
// cannot be chosen (it cannot go into itself).

#include "quorvel/desktop/files/paths/entry_order.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The dialog's listing of the folder it shows, as the page keeps it.
struct MoveDestination {
  std::string_view path;
  // The first listing, or a new one, is on its way.
  bool loading = false;
  const files::FileErrorText* error = nullptr;
  std::span<const files::ListedEntry> entries;
  // Indexes into `entries` in the order the listing shows them.
  std::span<const std::size_t> order;
};

// Draws the list; the name of the folder clicked in this frame, or none. With `same_folder`
// (the listed folder is the one the entries are moved out of), the folders named in
// `moved_names` are greyed and take no click.
std::optional<std::string> show_move_folder_list(const MoveDestination& destination,
                                                 bool same_folder,
                                                 std::span<const std::string> moved_names);

// Draws the list and, when a row was clicked, sets `next_folder` to that folder's path.
void choose_move_destination(const MoveDestination& destination, std::string_view source_folder,
                             std::span<const std::string> moved_names,
                             std::optional<std::string>& next_folder);

} // namespace quorvel::desktop
