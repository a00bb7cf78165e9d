#pragma once
// One frame of an open editor: the page header with its actions, the save error, the note of a
// file shown read only, the body by the state of the load (spinner, text or preview, failure
// panel) and the editor's question. It draws from the state and reports what the person asked;
// the page takes the actions' outcomes before it (apply_load_outcome, apply_save_outcome) and
// starts what was asked after it.
//
//     frame:  asked = draw_editor(editor, machine name)
//             then save, load again, open a link or close, as `asked` says

#include "quorvel/desktop/files/editor/editor_state.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view DOWNLOAD_INSTEAD = "Download\u2026";
inline constexpr std::string_view CHANGED_MEANWHILE_TEXT =
    "Somebody or something on {} changed \u201c{}\u201d after you opened it. Your text is not "
    "saved yet.";
inline constexpr std::string_view UNSAVED_TEXT = "Otherwise they are lost.";
inline constexpr float EDITOR_SPINNER_SIZE = 28.0f;

struct EditorFrame {
  EditorAsked asked;
  // A link of the preview that was clicked, to open in the browser.
  std::optional<std::string> open_link;
  friend bool operator==(const EditorFrame&, const EditorFrame&) = default;
};

EditorFrame draw_editor(EditorState& editor, std::string_view machine_name);

} // namespace quorvel::desktop
