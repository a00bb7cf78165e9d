/*
 * Connects the editor's view with the background work that loads and saves its file.
 * show_files_editor runs once per frame: it first takes in a finished load or save, then draws the
 * editor, and then starts what the person asked for. At most one load and one save are held in
 * FilesEditor, and each is dropped as its result is taken. An exit other than Keep tells the
 * caller to close the editor.
 */
#include "quorvel/desktop/files/files_editor.h"

#include "quorvel/desktop/files/editor/editor_view.h"

#include "quorvel/sys/web_browser.h"

#include <utility>

namespace quorvel::desktop {

namespace {

EditorFileRequest file_request(const FilesEditor& editor, const EditorLinks& links) {
  mesh::AgentTarget target = links.access.target(editor.machine.endpoint_id);
  target.timeout = EDITOR_CONNECT_LIMIT;
  return EditorFileRequest{std::move(target), editor.machine.admin_password, editor.state.path};
}

void start_save(FilesEditor& editor, const EditorLinks& links, bool force) {
  std::optional<EditorSaveStart> start = start_editor_save(editor.state, force);
  // Without a start there is nothing to send, and editor.save stays as it is.
  if (!start) {
    return;
  }
  editor.save = start_typed_action(
      links.runner.executor,
      save_editor_file(EditorSaveRequest{file_request(editor, links), std::move(start->bytes),
                                         start->base_hash, start->force, std::move(start->sent)}),
      links.runner.repaint);
}

} // namespace

void start_editor_load(FilesEditor& editor, const EditorLinks& links) {
  editor.load = start_typed_action(
      links.runner.executor, load_editor_file(file_request(editor, links)), links.runner.repaint);
}

FilesEditor open_files_editor(const EditorLinks& links, files::MachineTarget machine,
                              std::string path, bool writable) {
  // Load and save begin empty; the first load starts right away, so the first frame already has
  // something to wait for.
  FilesEditor editor{new_editor_state(std::move(path), writable), std::move(machine), std::nullopt,
                     std::nullopt};
  start_editor_load(editor, links);
  return editor;
}

EditorExit show_files_editor(FilesEditor& editor, const EditorLinks& links) {
  if (editor.load) {
    if (std::optional<base::Result<EditorLoadOutcome>> loaded = editor.load->slot->take()) {
      // The handle is dropped before the result is applied, so the next frame does not ask a slot
      // that has already given its result away.
      editor.load.reset();
      apply_load_outcome(editor.state, *loaded, editor.machine.name);
    }
  }
  EditorExit exit = EditorExit::Keep;
  if (editor.save) {
    if (std::optional<base::Result<EditorSaveOutcome>> saved = editor.save->slot->take()) {
      editor.save.reset();
      exit = apply_save_outcome(editor.state, std::move(*saved), editor.machine.name);
    }
  }
  // A save can end the editor, and then it is not drawn once more. The caller destroys it on this
  // answer.
  if (exit != EditorExit::Keep) {
    return exit;
  }
  const EditorFrame frame = draw_editor(editor.state, editor.machine.name);
  if (frame.open_link) {
    // A page the person clicked in the preview; a browser that does not start is no failure
    // of the file.
    (void)sys::open_in_web_browser(*frame.open_link);
  }
  if (frame.asked.reload) {
    start_editor_load(editor, links);
  }
  if (frame.asked.save) {
    start_save(editor, links, frame.asked.force);
  }
  return frame.asked.exit;
}

} // namespace quorvel::desktop
