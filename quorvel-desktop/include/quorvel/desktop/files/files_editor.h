#pragma once
// The editor as the Files page keeps it: the state of the open file, the machine it is on, and
// the load and the save under way. Opening starts the load; each frame takes the finished load
// and save, draws the editor, and starts what the person asked for.
//
//     open_files_editor(...)            the page's OpenAsText, a followed link, a new text file
//     show_files_editor(editor, ...)    each frame while open: Keep, Close or CloseAndDownload

#include "quorvel/desktop/files/browser/folder_actions.h"
#include "quorvel/desktop/files/editor/editor_actions.h"
#include "quorvel/desktop/files/editor/editor_state.h"

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"

#include <optional>
#include <string>

namespace quorvel::desktop {

struct FilesEditor {
  EditorState state;
  // A copy of the browser's target when the editor opened.
  files::MachineTarget machine;
  std::optional<StartedTypedAction<EditorLoadOutcome>> load;
  std::optional<StartedTypedAction<EditorSaveOutcome>> save;
};

// What the editor's work needs of the page.
struct EditorLinks {
  ActionRunner runner;
  files::FileAgentAccess access;
};

// The editor of `path` on `machine`, its load started.
FilesEditor open_files_editor(const EditorLinks& links, files::MachineTarget machine,
                              std::string path, bool writable);
// Starts reading the file again; the text shown stays until the new one arrives.
void start_editor_load(FilesEditor& editor, const EditorLinks& links);

// One frame of the open editor; what the page does with it afterwards.
EditorExit show_files_editor(FilesEditor& editor, const EditorLinks& links);

} // namespace quorvel::desktop
