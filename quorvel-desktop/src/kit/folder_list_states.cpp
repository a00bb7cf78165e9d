/*
 * Fills the place of a folder list with a muted line when there are no subfolders, or with a
 * spinner during loading, both the same gap below the cursor.
 */
#include "quorvel/desktop/kit/folder_list_states.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

namespace quorvel::desktop::kit {

void show_folder_list_state(FolderListState state) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + FOLDER_LIST_STATE_GAP);
  switch (state) {
  case FolderListState::NoSubfolders:
    add_colored_label(NO_FOLDERS_IN_HERE, MUTED);
    return;
  case FolderListState::Loading:
    add_spinner(FOLDER_LIST_SPINNER_SIZE, ACCENT);
    return;
  }
}

} // namespace quorvel::desktop::kit
