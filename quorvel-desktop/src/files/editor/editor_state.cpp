/*
 * Keeps the state of one open text file and decides what each event does to it: a finished load or
 * save, the wish to leave, the answer to a question. It sends no requests itself; its functions
 * return what the caller is to do, such as save, reload or close. Unsaved work is the difference
 * between current and saved, and base_hash is replaced together with saved.
 */
#include "quorvel/desktop/files/editor/editor_state.h"

#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::desktop {

EditorState new_editor_state(std::string path, bool writable) {
  EditorState editor;
  // Taken before path is moved from on the next line; a path without a file name gives an empty
  // name.
  editor.name = files::remote_file_name(path).value_or("");
  editor.path = std::move(path);
  editor.writable = writable;
  // An engaged preview marks the file as Markdown: apply_load_outcome builds one only where it is
  // already present.
  if (is_markdown_name(editor.name)) {
    editor.preview.emplace();
  }
  return editor;
}

bool editor_loaded(const EditorState& editor) {
  return std::holds_alternative<EditorLoad::Loaded>(editor.load.value);
}

bool editor_changed(const EditorState& editor) {
  // A file that is still loading or failed to load counts as unchanged, so leaving it asks
  // nothing.
  return editor_loaded(editor) && editor.current != editor.saved;
}

bool editor_editable(const EditorState& editor) {
  return editor.writable && !editor.characters_not_kept;
}

void apply_load_outcome(EditorState& editor, const base::Result<EditorLoadOutcome>& outcome,
                        std::string_view machine) {
  if (!outcome) {
    editor.load.value =
        EditorLoad::Failed{files::explain_file_error(outcome.error(), files::FileOperation::Read,
                                                     machine, editor.path),
                           false};
    return;
  }
  std::visit(base::Overloaded{
                 [&](const LoadedText& loaded) {
                   editor.current = loaded.text;
                   editor.saved = loaded.text;
                   editor.base_hash = loaded.hash;
                   // If the text field would lose characters, editor_editable turns false; a save
                   // would otherwise write that loss to the file.
                   editor.characters_not_kept = !text_field_keeps(loaded.text.text);
                   if (editor.preview) {
                     editor.preview = build_markdown_preview(loaded.text.text);
                   }
                   editor.load.value = EditorLoad::Loaded{};
                 },
                 [&](const FileNotText&) {
                   editor.load.value = EditorLoad::Failed{
                       {std::string(FILE_NOT_TEXT), std::string(FILE_NOT_TEXT_DETAIL)}, true};
                 },
                 [&](const FileTooLarge&) {
                   editor.load.value =
                       EditorLoad::Failed{{std::string(FILE_TOO_LARGE_TO_OPEN),
                                           fmt::format(fmt::runtime(FILE_TOO_LARGE_TO_OPEN_DETAIL),
                                                       editor_limit_text())},
                                          true};
                 },
             },
             *outcome);
}

EditorExit apply_save_outcome(EditorState& editor, base::Result<EditorSaveOutcome> outcome,
                              std::string_view machine) {
  // Each outcome without a completed save also clears close_after_save, so the editor stays open
  // with its error or question.
  editor.saving = false;
  if (!outcome) {
    editor.save_error = files::explain_file_error(outcome.error(), files::FileOperation::Change,
                                                  machine, editor.path);
    editor.close_after_save = false;
    return EditorExit::Keep;
  }
  return std::visit(base::Overloaded{
                        [&](SavedText& saved) {
                          // This is the text that was sent, not current: with "ab" sent and "abc"
                          // typed since, the editor still counts as changed.
                          editor.saved = std::move(saved.text);
                          editor.base_hash = saved.hash;
                          // Text typed while the save ran is not on the machine yet: the editor
                          // stays.
                          if (editor.close_after_save && editor.current == editor.saved) {
                            return EditorExit::Close;
                          }
                          return EditorExit::Keep;
                        },
                        [&](const ChangedMeanwhile&) {
                          editor.question = EditorQuestion::Conflict;
                          editor.close_after_save = false;
                          return EditorExit::Keep;
                        },
                        [&](const BecameTooLarge&) {
                          editor.save_error =
                              files::FileErrorText{std::string(FILE_BECAME_TOO_LARGE), {}};
                          editor.close_after_save = false;
                          return EditorExit::Keep;
                        },
                    },
                    *outcome);
}

std::optional<EditorSaveStart> start_editor_save(EditorState& editor, bool force) {
  // One save runs at a time: a second one would carry a base_hash that the first is about to make
  // outdated.
  if (editor.saving || !editor_editable(editor) || !editor_loaded(editor)) {
    return std::nullopt;
  }
  std::string bytes = encode_editor_text(editor.current);
  editor.save_error.reset();
  // The limit applies to the encoded bytes: with CRLF, ten line ends need ten bytes more than in
  // the text field.
  if (bytes.size() > EDITOR_SIZE_LIMIT) {
    editor.save_error = files::FileErrorText{
        std::string(TEXT_TOO_LARGE_TO_SAVE),
        fmt::format(fmt::runtime(TEXT_TOO_LARGE_TO_SAVE_DETAIL), editor_limit_text())};
    editor.close_after_save = false;
    return std::nullopt;
  }
  editor.saving = true;
  return EditorSaveStart{std::move(bytes), editor.base_hash, force, editor.current};
}

std::string editor_subtitle(const EditorState& editor, std::string_view machine_name) {
  std::string_view ending;
  // Saving is tested first, because during a save the text can still differ from saved and would
  // match the next test too.
  if (editor.saving) {
    ending = SAVING_ENDING;
  } else if (editor_changed(editor)) {
    ending = NOT_SAVED_ENDING;
  } else if (editor_loaded(editor) && !editor_editable(editor)) {
    ending = READ_ONLY_ENDING;
  }
  return fmt::format("{} on {}{}", editor.path, machine_name, ending);
}

EditorAsked editor_back_asked(EditorState& editor) {
  if (editor_changed(editor)) {
    editor.question = EditorQuestion::Unsaved;
    return {};
  }
  return {.exit = EditorExit::Close};
}

EditorAsked answer_editor_question(EditorState& editor, const EditorQuestionDialog& answer) {
  // Any call ends the question, even one with no answer flag set, so call this only once the
  // person has answered.
  const std::optional<EditorQuestion> asked = std::exchange(editor.question, std::nullopt);
  if (!asked || answer.cancel) {
    return {};
  }
  switch (*asked) {
  case EditorQuestion::Unsaved:
    // The exit waits for the save: apply_save_outcome closes the editor if it succeeds and nothing
    // was typed meanwhile.
    if (answer.first) {
      editor.close_after_save = true;
      return {.save = true};
    }
    if (answer.second) {
      return {.exit = EditorExit::Close};
    }
    return {};
  case EditorQuestion::Conflict:
    if (answer.first) {
      return {.save = true, .force = true};
    }
    // A load applied after this replaces current, so the edits made here are given up.
    if (answer.second) {
      return {.reload = true};
    }
    return {};
  }
  return {};
}

} // namespace quorvel::desktop
