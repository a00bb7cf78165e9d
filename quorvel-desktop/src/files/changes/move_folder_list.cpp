#include "quorvel/desktop/files/changes/move_folder_list.h"

#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/kit/file_widgets.h"
#include "quorvel/desktop/kit/folder_list_states.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr float ERROR_GAP = 8.0f;

bool is_folder(const files::ListedEntry& entry) {
  return entry.kind == proto::FileKind::Dir;
}

} // namespace

std::optional<std::string> show_move_folder_list(const MoveDestination& destination,
                                                 bool same_folder,
                                                 std::span<const std::string> moved_names) {
  if (destination.error != nullptr) {
    ImGui::Dummy(ImVec2(0, ERROR_GAP));
    kit::add_colored_label(
        kit::sentence_with_detail(destination.error->title, destination.error->detail), kit::AMBER);
    return std::nullopt;
  }
  if (destination.loading) {
    kit::show_folder_list_state(kit::FolderListState::Loading);
    return std::nullopt;
  }
  const auto folder_at = [&](std::size_t index) {
    return index < destination.entries.size() && is_folder(destination.entries[index]);
  };
  if (std::ranges::none_of(destination.order, folder_at)) {
    kit::show_folder_list_state(kit::FolderListState::NoSubfolders);
    return std::nullopt;
  }
  std::optional<std::string> clicked;
  for (const std::size_t index : destination.order) {
    if (!folder_at(index)) {
      continue;
    }
    const std::string& name = destination.entries[index].name;
    const bool moved = same_folder && std::ranges::find(moved_names, name) != moved_names.end();
    // Ids by position: two entries may carry names that hash alike in ImGui's id stack.
    ImGui::PushID(static_cast<int>(index));
    if (kit::folder_row(!moved, name)) {
      clicked = name;
    }
    ImGui::PopID();
  }
  return clicked;
}

void choose_move_destination(const MoveDestination& destination, std::string_view source_folder,
                             std::span<const std::string> moved_names,
                             std::optional<std::string>& next_folder) {
  const bool same_folder = destination.path == source_folder;
  if (std::optional<std::string> name =
          show_move_folder_list(destination, same_folder, moved_names)) {
    next_folder = files::join_remote_path(destination.path, *name);
  }
}

} // namespace quorvel::desktop
