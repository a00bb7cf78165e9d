// What the Files page does with each action its parts asked for in a frame: the checks every way
// of asking shares, and the dialogs, loads and transfers they start.

#include "quorvel/desktop/files/files_page.h"

#include "quorvel/desktop/files/editor/editor_text.h"
#include "quorvel/desktop/files/header/files_header_actions.h"
#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <imgui.h>

#include <utility>

namespace quorvel::desktop {

namespace {

// The names of the selection in the order on screen.
struct Selection {
  // Holds the name of each selected visible entry, whatever its kind, so rename, move and delete
  // work on these.
  std::vector<std::string> names;
  // Bare names of the selected folders, kept apart because a download leaves them out and reports
  // them in a toast.
  std::vector<std::string> folders;
  // Selected files and symlinks with their full remote path and listed size, in the form
  // start_download_choice takes.
  std::vector<DownloadFile> files;
};

// Dereferences browser.view, so a caller must have checked that a listing is there, as
// listing_settled does. The values in visible_order are indexes into both selected and entries,
// which is what gives the result its screen order and keeps out an entry that is selected but not
// visible.
Selection collect_selection(const files::FolderBrowser& browser) {
  Selection selection;
  const files::FolderView& view = *browser.view;
  for (const std::size_t index : view.visible_order) {
    if (!view.selected[index]) {
      continue;
    }
    const files::ListedEntry& entry = view.entries[index];
    selection.names.push_back(entry.name);
    switch (entry.kind) {
    case proto::FileKind::Dir:
      selection.folders.push_back(entry.name);
      break;
    case proto::FileKind::File:
    case proto::FileKind::Symlink:
      // A symlink counts as a file here and is not followed first, unlike in open_selected.
      selection.files.push_back(
          DownloadFile{files::join_remote_path(browser.path, entry.name), entry.size});
      break;
    case proto::FileKind::Other:
      // An entry of this kind stays in names but in neither other list, so a change dialog
      // includes it while a download passes over it.
      break;
    }
  }
  return selection;
}

// A listing on show that is not on its way to another folder.
bool listing_settled(const files::FolderBrowser& browser) {
  return browser.view.has_value() && !browser.fresh_folder;
}

// Splits the selection into what can be downloaded and what can't. With two folders and three
// files selected, one toast reports the two folders and the save dialog opens for the three files.
// With only folders selected, the toast is all that happens.
void download_selection(FilesPage& page, FilesFrame& frame, files::FolderBrowser& browser) {
  Selection selection = collect_selection(browser);
  toast_left_out_folders(frame.state, selection.folders);
  if (!selection.files.empty()) {
    start_download_choice(page, frame.state, browser.target, std::move(selection.files));
  }
}

// Opens by kind when at most one entry is selected, and needs a settled listing because it
// dereferences browser.view. A folder is navigated to, a symlink is resolved first, and a file
// goes to the editor or to a download.
void open_selected(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                   files::FolderBrowser& browser) {
  const files::FolderView& view = *browser.view;
  // Several entries can't be opened in one view, so opening them means downloading them. One file
  // and one folder give 1 + 1 = 2 and take this path.
  if (view.selected_files + view.selected_folders > 1) {
    download_selection(page, frame, browser);
    return;
  }
  if (!view.cursor) {
    return;
  }
  const files::ListedEntry& entry = view.entries[*view.cursor];
  std::string path = files::join_remote_path(browser.path, entry.name);
  switch (entry.kind) {
  case proto::FileKind::Dir:
    files::navigate_to(browser, files_loader(page, frame.state), std::move(path));
    return;
  case proto::FileKind::Symlink:
    // Following the link runs as a started action, so the outcome is not known here. The target is
    // stored beside it so that the result stays tied to this machine even if another one is chosen
    // meanwhile.
    page.link_result =
        PendingLink{start_typed_action(frame.state.runtime,
                                       files::follow_link_action(files_access(page, frame.state),
                                                                 browser.target, std::move(path)),
                                       frame.state.repaint),
                    browser.target};
    return;
  case proto::FileKind::Other:
    toast_files_failure(frame.state, fmt::format(fmt::runtime(DEVICE_NOT_FILE), entry.name));
    return;
  case proto::FileKind::File:
    // Both tests must pass for the editor. A text file of exactly EDITOR_OPEN_LIMIT still opens
    // there, and one byte more turns the open into a download.
    if (is_text_file_name(entry.name) && entry.size <= EDITOR_OPEN_LIMIT) {
      open_in_editor(page, frame.state, browser.target, std::move(path), machine.can_write);
    } else {
      download_selection(page, frame, browser);
    }
    return;
  }
}

using ChangeAction = std::variant<files::page_action::Create, files::page_action::Rename,
                                  files::page_action::Move, files::page_action::Delete>;

// The shared gate for create, rename, move and delete. The order of the checks decides what the
// user sees: an unsettled listing or an empty selection ends silently, and only then do the
// read-only and still-running cases raise a toast.
void open_change_dialog(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                        files::FolderBrowser& browser, const ChangeAction& action) {
  if (!listing_settled(browser)) {
    return;
  }
  const Selection selection = collect_selection(browser);
  const bool is_create = std::holds_alternative<files::page_action::Create>(action);
  // Create is let through without a selection because it makes something new in browser.path,
  // while the other three need at least one name to act on.
  if (!is_create && selection.names.empty()) {
    return;
  }
  if (!machine.can_write) {
    toast_files_failure(frame.state,
                        fmt::format(fmt::runtime(files::READ_ONLY_FORMAT), machine.name));
    return;
  }
  // Each branch below assigns over page.change_dialog, so a dialog whose change is still in flight
  // has to be kept from being replaced.
  if (page.change_dialog && page.change_dialog->in_flight) {
    toast_files_failure(frame.state, std::string(CHANGE_STILL_UNDER_WAY));
    return;
  }
  const files::FolderView& view = *browser.view;
  std::visit(
      base::Overloaded{
          [&](const files::page_action::Create& create) {
            page.change_dialog = new_entry_dialog(browser.target, browser.path, create.folder);
          },
          [&](const files::page_action::Rename&) {
            // Renaming takes exactly one name. With two or more selected nothing is assigned, and
            // page.change_dialog stays as it was. As one entry is selected, selected_folders > 0
            // tells the dialog whether that entry is a folder.
            if (selection.names.size() == 1) {
              page.change_dialog = rename_dialog(
                  browser.target, browser.path, selection.names.front(), view.selected_folders > 0);
            }
          },
          [&](const files::page_action::Move&) {
            page.change_dialog =
                move_dialog(browser.target, browser.path, selection.names,
                            files_loader(page, frame.state), page.links.clock->now());
          },
          [&](const files::page_action::Delete&) {
            page.change_dialog =
                delete_dialog(browser.target, browser.path, selection.names, view.selected_folders);
          },
      },
      action);
}

} // namespace

ActionRunner files_runner(const AppState& state) {
  return ActionRunner{state.runtime, state.repaint};
}

void toast_files_failure(AppState& state, std::string text) {
  state.toasts.push(std::move(text), kit::RED, FAILURE_TOAST_TIME);
}

// Names the folder when there is one and gives only the count when there are more: one folder
// "logs" puts "logs" in the text, while "logs" and "src" put in 2. An empty list shows nothing.
// fmt::runtime moves the format check to run time, so the placeholders in these constants must fit
// the arguments or fmt throws.
void toast_left_out_folders(AppState& state, const std::vector<std::string>& folders) {
  if (folders.size() == 1) {
    toast_files_failure(state, fmt::format(fmt::runtime(ONE_FOLDER_LEFT_OUT), folders.front()));
  } else if (folders.size() > 1) {
    toast_files_failure(state, fmt::format(fmt::runtime(FOLDERS_LEFT_OUT), folders.size()));
  }
}

// Returns null when the machine has no browser yet. Otherwise the pointer leads to the entry
// inside page.browsers, so changes made through it are kept.
files::FolderBrowser* files_browser(FilesPage& page, const crypto::EndpointId& machine) {
  const auto found = page.browsers.find(machine);
  return found == page.browsers.end() ? nullptr : &found->second;
}

EditorLinks files_editor_links(const FilesPage& page, const AppState& state) {
  return EditorLinks{files_runner(state), files_access(page, state)};
}

void open_in_editor(FilesPage& page, const AppState& state, files::MachineTarget machine,
                    std::string path, bool writable) {
  page.editor = open_files_editor(files_editor_links(page, state), std::move(machine),
                                  std::move(path), writable);
}

files::FileAgentAccess files_access(const FilesPage& page, const AppState& state) {
  return files::FileAgentAccess{state.node, page.links.key};
}

// Dereferences page.links.clock, which must therefore be set before any listing is loaded.
files::FolderLoader files_loader(const FilesPage& page, const AppState& state) {
  return files::folder_loader(files_runner(state), files_access(page, state), *page.links.clock);
}

// Makes a machine current, reusing its browser if it was opened before, so that its folder and
// other browsing state carry over. A new browser starts without an admin password.
void choose_machine(FilesPage& page, const AppState& state, std::string name,
                    const crypto::EndpointId& endpoint_id) {
  auto found = page.browsers.find(endpoint_id);
  if (found == page.browsers.end()) {
    found = page.browsers
                .emplace(endpoint_id, files::new_folder_browser(
                                          files::MachineTarget{name, std::nullopt, endpoint_id},
                                          page.links.clock->now()))
                .first;
  }
  // A reused browser may hold an older name, so it is set in both cases. The move has to come
  // after the emplace above, which still copies from name.
  found->second.target.name = std::move(name);
  files::refresh(found->second, files_loader(page, state));
  page.current_machine = endpoint_id;
  // A half-typed path belongs to the machine being left, so it is dropped with its focus flag.
  page.toolbar.path_edit.reset();
  page.toolbar.path_edit_focused = false;
  // An editor without changes is closed on the switch, while one with changes stays open so that
  // the edits are not lost.
  if (page.editor && !editor_changed(page.editor->state)) {
    page.editor.reset();
  }
}

// Opens the chooser and parks the files in page.download_choice until it is answered; no transfer
// starts here. One file gets a save dialog with a suggested name, and two or more get a folder
// dialog. save_as is stored as well, so that the answer can be read as a file path or as a folder.
void start_download_choice(FilesPage& page, const AppState& state, files::MachineTarget machine,
                           std::vector<DownloadFile> files) {
  if (files.empty()) {
    return;
  }
  const std::filesystem::path start =
      page.download_folder ? *page.download_folder : page.links.default_download_folder();
  const ActionRunner runner = files_runner(state);
  const bool save_as = files.size() == 1;
  // Has to run before files is moved into the choice below, since the suggested name is read from
  // files.front().
  StartedTypedAction<DialogOutcome> dialog =
      save_as ? page.links.choosers.save_path(
                    runner, start,
                    files::safe_file_name(files::remote_file_name(files.front().path).value_or(""),
                                          files::NameRules::Windows))
              : page.links.choosers.download_folder(runner, start);
  page.download_choice =
      DownloadChoice{std::move(dialog), std::move(machine), std::move(files), save_as};
}

// Gives the password to the transfers and to the machine's browser, so both work with the same
// one. An empty optional removes it. The transfers are updated even when the machine has no
// browser.
void set_admin_password(FilesPage& page, const AppState& state,
                        const crypto::EndpointId& endpoint_id,
                        const std::optional<std::string>& password) {
  if (page.transfers) {
    page.transfers->set_admin_password_for_machine(endpoint_id, password);
  }
  const auto found = page.browsers.find(endpoint_id);
  if (found == page.browsers.end()) {
    return;
  }
  // The old text is wiped first, because assigning to the optional would not clear the memory it
  // used. For the same reason password must not refer to this stored value, or it would be wiped
  // before it is copied.
  if (found->second.target.admin_password) {
    kit::wipe_secret_text(*found->second.target.admin_password);
  }
  found->second.target.admin_password = password;
  files::refresh(found->second, files_loader(page, state));
}

// Carries out one action on the current machine's browser. The machine passed in must be the entry
// for that same machine, since its can_write and name are used together with the browser found
// here. Without a current browser every action is dropped, ChooseMachine included.
void apply_page_action(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                       const files::PageAction& action) {
  files::FolderBrowser* found =
      page.current_machine ? files_browser(page, *page.current_machine) : nullptr;
  if (found == nullptr) {
    return;
  }
  files::FolderBrowser& browser = *found;
  AppState& state = frame.state;
  std::visit(
      base::Overloaded{
          [&](const files::page_action::ChooseMachine& choose) {
            choose_machine(page, state, choose.name, choose.endpoint_id);
          },
          [&](const files::page_action::GoTo& go) {
            files::navigate_to(browser, files_loader(page, state), go.path);
          },
          [&](const files::page_action::GoToTyped& typed) {
            // The typed text is resolved against the folder on show, so it can depend on
            // browser.path at this moment.
            files::navigate_to(browser, files_loader(page, state),
                               files::resolve_typed_path(browser.path, typed.typed));
          },
          [&](const files::page_action::Back&) {
            files::go_back(browser, files_loader(page, state));
          },
          [&](const files::page_action::Forward&) {
            files::go_forward(browser, files_loader(page, state));
          },
          [&](const files::page_action::Up&) { files::go_up(browser, files_loader(page, state)); },
          [&](const files::page_action::Refresh&) {
            files::refresh(browser, files_loader(page, state));
          },
          [&](const files::page_action::OpenSelected&) {
            if (listing_settled(browser)) {
              open_selected(page, frame, machine, browser);
            }
          },
          [&](const files::page_action::OpenAsText&) {
            // Takes the entry under the cursor and, unlike open_selected, checks neither its name,
            // its size nor its kind.
            if (listing_settled(browser) && browser.view->cursor) {
              open_in_editor(page, state, browser.target,
                             files::join_remote_path(
                                 browser.path, browser.view->entries[*browser.view->cursor].name),
                             machine.can_write);
            }
          },
          [&](const files::page_action::Download&) {
            if (listing_settled(browser)) {
              download_selection(page, frame, browser);
            }
          },
          [&](const files::page_action::Upload&) {
            if (machine.can_write) {
              // Target and path are copied when the chooser opens, so the upload keeps this folder
              // as its destination if the user browses on before answering.
              page.upload_choice =
                  UploadChoice{page.links.choosers.upload_files(files_runner(state)),
                               browser.target, browser.path};
            }
          },
          [&](const files::page_action::Create& change) {
            open_change_dialog(page, frame, machine, browser, change);
          },
          [&](const files::page_action::Rename& change) {
            open_change_dialog(page, frame, machine, browser, change);
          },
          [&](const files::page_action::Move& change) {
            open_change_dialog(page, frame, machine, browser, change);
          },
          [&](const files::page_action::Delete& change) {
            open_change_dialog(page, frame, machine, browser, change);
          },
          [&](const files::page_action::SortBy& sort) {
            files::sort_by(page.view_settings, sort.column);
            // The view settings are shared by all machines, so each browser's order is rebuilt,
            // not only the current one.
            for (auto& [id, each] : page.browsers) {
              files::rebuild_visible_order(each, page.view_settings);
            }
          },
          [&](const files::page_action::ToggleHidden&) {
            files::toggle_hidden(page.view_settings);
            for (auto& [id, each] : page.browsers) {
              files::rebuild_visible_order(each, page.view_settings);
            }
          },
          [&](const files::page_action::Reapply&) {
            // Only the current browser is updated here, in contrast to sorting and the hidden
            // toggle.
            files::apply_filter_change(browser, page.view_settings);
          },
          [&](const files::page_action::AdminMode& mode) {
            page.admin_asked = mode.on;
            if (!mode.on) {
              close_admin_password_prompt(page.admin_prompt);
            }
            // Switching off passes an empty optional, which wipes and removes the stored password
            // and then refreshes the listing without it.
            set_admin_password(page, state, browser.target.endpoint_id,
                               mode.on ? std::optional<std::string>(std::string())
                                       : std::optional<std::string>());
          },
      },
      action);
}

} // namespace quorvel::desktop
