#pragma once
// The Files page's editor of one remote text file: its body (the text in a multi-line field, or
// the rendered preview of a Markdown file) and its actions in the page header (Save, the switch
// between text and preview, Back to files). Both borrow the editor's state for one frame; the
// actions only record what was asked, and the page saves and leaves after the header.
//
//     header:  save_requested = back_requested = false; draw_editor_header_actions(header)
//     body:    draw_editor_body(body)

#include "quorvel/desktop/files/editor/editor_text.h"
#include "quorvel/desktop/files/editor/markdown_preview.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view SAVE_FILE = "Save";
inline constexpr std::string_view SAVE_SHORTCUT = "Ctrl+S";
inline constexpr std::string_view PREVIEW = "Preview";
inline constexpr std::string_view EDIT = "Edit";
inline constexpr std::string_view SHOW_TEXT = "Show text";
inline constexpr std::string_view BACK_TO_FILES = "Back to files";

inline constexpr float EDITOR_TEXT_MARGIN_X = 12;
inline constexpr float EDITOR_TEXT_MARGIN_Y = 10;
inline constexpr float EDITOR_PREVIEW_MARGIN_X = 18;
inline constexpr float EDITOR_PREVIEW_MARGIN_Y = 12;

using MarkdownPreview = MdDoc;

struct EditorBody {
  // Tells editors apart in the layout's ids.
  std::uint64_t salt = 0;
  bool editable = false;
  std::string& text;
  const std::optional<MarkdownPreview>& preview;
  // Asks the text field for the keyboard focus once; cleared when it is given.
  bool& focus_wanted;
  // Points the body may fill.
  float height = 0;
};

// The preview when there is one, else the text field: the text itself when editable, else a
// read-only view of it that can still be selected and copied. Gives the target of a link
// clicked in the preview in this frame.
std::optional<std::string> draw_editor_body(const EditorBody& body);

struct EditorHeader {
  std::string_view file_name;
  bool editable = false;
  const std::string& text;
  bool saving = false;
  std::optional<MarkdownPreview>& preview;
  bool& focus_wanted;
  // The editor holds the file as text (it is not loading, and it could be read).
  bool is_text = false;
  // The text differs from the one last loaded or saved.
  bool changed = false;
  bool& save_requested;
  bool& back_requested;
};

// Draws the actions left to right; a switch to or from the preview happens here, saving and
// leaving are left to the page.
void draw_editor_header_actions(const EditorHeader& header);

} // namespace quorvel::desktop
