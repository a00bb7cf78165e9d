#pragma once
// One open editor of a remote text file, as the window thread keeps it, and the steps that
// move it: a finished load fills it, a save starts from its current text, and a finished save
// updates what the machine holds. The network work itself is editor_actions.h's; these steps
// only read and write the state, so that the page's frame stays a matter of drawing.
//
//     open:    state = new_editor_state(path, writable)   and start a load
//     frame:   apply_load_outcome / apply_save_outcome with what the slots hold
//     save:    start_editor_save(state, force) -> what to hand to save_editor_file, if anything

#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/files/editor/editor_actions.h"
#include "quorvel/desktop/files/editor/editor_text.h"
#include "quorvel/desktop/files/editor/markdown_preview.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view FILE_NOT_TEXT = "This file does not hold text";
inline constexpr std::string_view FILE_NOT_TEXT_DETAIL =
    "Download it to open it with another program.";
inline constexpr std::string_view FILE_TOO_LARGE_TO_OPEN = "This file is too large to open here";
// {} is the limit text.
inline constexpr std::string_view FILE_TOO_LARGE_TO_OPEN_DETAIL =
    "Quorvel opens files of up to {}. Download it to open it elsewhere.";
inline constexpr std::string_view TEXT_TOO_LARGE_TO_SAVE = "This is too much text to save here";
inline constexpr std::string_view TEXT_TOO_LARGE_TO_SAVE_DETAIL =
    "Quorvel edits files of up to {}. Copy a part of it into another file.";
inline constexpr std::string_view CHARACTERS_NOT_KEPT =
    "This file has characters the editor cannot keep, so it opens read only.";

struct EditorLoad {
  struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
  };
  struct Loaded {
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  struct Failed {
    files::FileErrorText failure;
    // The file is there but the editor cannot take it: offer to download it instead.
    bool offer_download = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Loading, Loaded, Failed> value;
  friend bool operator==(const EditorLoad&, const EditorLoad&) = default;
};

// What the page does with the editor after a frame.
enum class EditorExit : std::uint8_t { Keep, Close, CloseAndDownload };

struct EditorState {
  std::string path;
  // The path's last name; empty when it has none.
  std::string name;
  EditorText current;
  // As last read from or written to the machine.
  EditorText saved;
  // A save runs; its slot is the page's.
  bool saving = false;
  std::optional<files::FileErrorText> save_error;
  // Present while the preview is shown.
  std::optional<MdDoc> preview;
  EditorLoad load;
  // BLAKE3 of the file's bytes as last read from or written to the machine.
  proto::Digest32 base_hash{};
  // The person may write files on this machine.
  bool writable = false;
  // The text holds characters the text field would not keep: shown read only, with a note.
  bool characters_not_kept = false;
  bool close_after_save = false;
  bool focus_text = true;
  // The question the editor asks, if any.
  std::optional<EditorQuestion> question;
};

// A state that loads `path`, named after its last name; with the preview shown from the start
// for Markdown names.
EditorState new_editor_state(std::string path, bool writable);

bool editor_loaded(const EditorState& editor);
bool editor_changed(const EditorState& editor);
// Whether the text may be edited and saved: writable, and every character kept.
bool editor_editable(const EditorState& editor);

// A finished load: the text in place of both texts, or the failure in the body, explained as
// reading the file on the machine named `machine`.
void apply_load_outcome(EditorState& editor, const base::Result<EditorLoadOutcome>& outcome,
                        std::string_view machine);

// A finished save: Close only when the editor was to close after it and nothing was typed
// while it ran; a refusal for a changed file asks the Conflict question. Only a successful save
// keeps `close_after_save`. A failure is explained as changing the file.
EditorExit apply_save_outcome(EditorState& editor, base::Result<EditorSaveOutcome> outcome,
                              std::string_view machine);

// What a save sends, from the current text.
struct EditorSaveStart {
  std::string bytes;
  proto::Digest32 base_hash{};
  bool force = false;
  EditorText sent;
};
// None while a save runs, when the text may not be saved, or when the encoded text is above
// EDITOR_SIZE_LIMIT (then `save_error` says so and the editor will not close after it).
// Otherwise the save counts as running.
std::optional<EditorSaveStart> start_editor_save(EditorState& editor, bool force);

inline constexpr std::string_view SAVING_ENDING = " \u00B7 Saving\u2026";
inline constexpr std::string_view NOT_SAVED_ENDING = " \u00B7 Not saved yet";
inline constexpr std::string_view READ_ONLY_ENDING = " \u00B7 Read only";

// The header's subtitle: "{path} on {machine}" and how the text stands (saving, not saved
// yet, read only).
std::string editor_subtitle(const EditorState& editor, std::string_view machine_name);

// What the page does after the person answered or asked.
struct EditorAsked {
  // Start a save (`start_editor_save` with `force`).
  bool save = false;
  bool force = false;
  // Load the file again; the text shown stays until the new one arrives.
  bool reload = false;
  EditorExit exit = EditorExit::Keep;
  friend bool operator==(const EditorAsked&, const EditorAsked&) = default;
};

// "Back to files": the Unsaved question while the text differs from the machine's, else close.
EditorAsked editor_back_asked(EditorState& editor);

// The answer to the question shown: the question goes, then "Save" saves and closes once
// saved, "Don't save" closes, "Replace it with mine" saves over what the machine has now,
// "Load it and lose mine" loads again; Cancel or closing the dialog changes nothing.
EditorAsked answer_editor_question(EditorState& editor, const EditorQuestionDialog& answer);

} // namespace quorvel::desktop
