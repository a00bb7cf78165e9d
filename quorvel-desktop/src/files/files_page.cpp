// One frame of the Files page: what the background work delivered is taken in, then the page
// shows the editor, the machine chooser or the folder view of the chosen machine, and applies
// what its parts asked for in the order they asked.

#include "quorvel/desktop/files/files_page.h"

#include "quorvel/desktop/downloads/downloads_folder.h"
#include "quorvel/desktop/files/header/files_header_actions.h"
#include "quorvel/desktop/files/list/file_list.h"
#include "quorvel/desktop/files/machines/machine_chooser.h"
#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/files/shortcuts/files_shortcuts.h"
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/keyboard_events.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/short_texts.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour LIST_FILL = kit::PANEL;
constexpr kit::Colour LIST_STROKE = kit::BORDER;
constexpr float LIST_ROUNDING = 10.0f;
constexpr float NOTICE_SPACE = 2.0f;
// The spinner over a folder on its way fades in over this many seconds and shows past the
// share below.
constexpr double SLOW_FADE_SECONDS = 0.5;
// A share of the fade, not seconds: 0.6 of 0.5 s is 0.3 s, so a folder that arrives sooner shows
// no spinner at all.
constexpr double SLOW_SHOWN_FROM = 0.6;

std::string error_toast_text(const files::FileErrorText& error) {
  return kit::sentence_with_detail(error.title, error.detail);
}

// The list is made on first use, so a null page.transfers means that nothing was ever transferred,
// and the rest of the page checks for that. It gets the current node and a way to ask for the node
// again later.
TransferList& transfer_list(FilesPage& page, const AppState& state) {
  if (!page.transfers) {
    page.transfers = std::make_unique<TransferList>(
        TransferRuntime{state.node->get(), *page.links.key, state.repaint, [nodes = state.node] {
                          return nodes->get();
                        }});
  }
  return *page.transfers;
}

// The pointer leads into the given vector and is good only while that vector lives unchanged. Null
// means that the machine is not listed.
const files::MachineEntry* find_machine(const std::vector<files::MachineEntry>& machines,
                                        const crypto::EndpointId& id) {
  const auto found = std::ranges::find(machines, id, &files::MachineEntry::endpoint_id);
  return found == machines.end() ? nullptr : &*found;
}

// Every browser of `machine` that shows `folder` and loads nothing loads it again.
void reload_folder_views(FilesPage& page, const AppState& state, const crypto::EndpointId& machine,
                         std::string_view folder) {
  files::FolderBrowser* browser = files_browser(page, machine);
  // A browser that is already loading is left alone, so its load is not started over. Both paths
  // are normalized, since the same folder can be spelled in more than one way.
  if (browser != nullptr && !browser->pending_load &&
      files::normalize_remote_path(browser->path) == files::normalize_remote_path(folder)) {
    files::refresh(*browser, files_loader(page, state));
  }
}

// A browser's load that arrives now, looked at before it is applied: in administrator mode a
// refused password asks for another, any other failure is a toast.
void take_browser_loads(FilesPage& page, FilesFrame& frame) {
  for (auto& [id, browser] : page.browsers) {
    // Has to be read before the load is applied. load_error can stay set for many frames, and
    // without this check the same failure would bring a toast or a prompt in each of them.
    const bool arriving = browser.pending_load && browser.pending_load->slot->has_outcome();
    files::apply_finished_load(browser, page.view_settings);
    if (!arriving || !browser.load_error || !browser.target.admin_password) {
      continue;
    }
    const files::FileErrorText& failure = *browser.load_error;
    if (failure.kind == files::FileErrorKind::AdminPasswordRejected) {
      // The flag tells whether a password had really been tried: it is false when the refused one
      // was empty.
      open_admin_password_prompt(page.admin_prompt, id, !browser.target.admin_password->empty());
    } else {
      toast_files_failure(frame.state, error_toast_text(failure));
    }
  }
}

// The folder of a finished upload reloads, so that the file shows there.
void take_finished_uploads(FilesPage& page, FilesFrame& frame) {
  if (!page.transfers) {
    return;
  }
  std::vector<std::pair<crypto::EndpointId, std::string>> arrived;
  for (const Transfer& transfer : page.transfers->transfers()) {
    const auto* upload = std::get_if<TransferDirection::Upload>(&transfer.direction.value);
    if (upload == nullptr) {
      continue;
    }
    bool finished = false;
    {
      // The transfer's state is guarded by its own mutex. The lock covers only this look at the
      // status and is released before any folder is reloaded.
      const std::lock_guard lock(transfer.state->mu);
      finished =
          std::holds_alternative<TransferStatus::Finished>(transfer.state->state.status.value);
    }
    // insert reports true only the first time an id is added, so each finished upload reloads its
    // folder once although it stays in the list as finished.
    if (finished && page.uploads_seen_finished.insert(transfer.id).second) {
      arrived.emplace_back(transfer.machine, upload->remote_folder);
    }
  }
  for (const auto& [machine, folder] : arrived) {
    reload_folder_views(page, frame.state, machine, folder);
  }
}

// A machine that did not answer is tried again once the session sees it online, at most every
// RECONNECT_SECONDS; so is a folder kept from before the machine went offline.
void reconnect(FilesPage& page, FilesFrame& frame) {
  if (!page.current_machine) {
    return;
  }
  files::FolderBrowser* browser = files_browser(page, *page.current_machine);
  const files::MachineEntry* machine = find_machine(frame.machines, *page.current_machine);
  if (browser == nullptr || machine == nullptr) {
    return;
  }
  const bool was_offline = page.seen_offline.contains(*page.current_machine);
  if (!machine->online) {
    // Remembered until the machine is back. In the frame where it is online again, was_offline is
    // true and the folder loads even if it had no error.
    page.seen_offline.insert(*page.current_machine);
    return;
  }
  const bool unreachable =
      browser->load_error && browser->load_error->kind == files::FileErrorKind::Unreachable;
  // Returning here keeps the seen_offline mark, so a reload held back by a running load or by the
  // waiting time is only late and not lost.
  if ((!unreachable && !was_offline) || browser->pending_load ||
      frame.now_seconds < browser->retry_after) {
    return;
  }
  page.seen_offline.erase(*page.current_machine);
  // Set before the answer is known. If the machine is unreachable again, the next try waits until
  // this moment; with the mark gone, a folder that loaded well is not tried again.
  browser->retry_after = frame.now_seconds + RECONNECT_SECONDS;
  files::refresh(*browser, files_loader(page, frame.state));
}

void take_link(FilesPage& page, FilesFrame& frame) {
  if (!page.link_result) {
    return;
  }
  // An empty result means that the link is still being looked up, and the next frame asks again.
  std::optional<base::Result<files::LinkOutcome>> outcome = page.link_result->action.slot->take();
  if (!outcome) {
    return;
  }
  const files::MachineTarget machine = page.link_result->machine;
  page.link_result.reset();
  if (!*outcome) {
    toast_files_failure(frame.state, outcome->error().chain_text());
    return;
  }
  std::visit(base::Overloaded{
                 [&](const files::FileErrorText& failure) {
                   toast_files_failure(frame.state, error_toast_text(failure));
                 },
                 [&](const files::LinkTarget& target) {
                   // The person went to another machine while the link was looked up, so the
                   // answer is dropped without a word.
                   if (page.current_machine != target.endpoint_id) {
                     return;
                   }
                   files::FolderBrowser* browser = files_browser(page, target.endpoint_id);
                   const files::MachineEntry* entry =
                       find_machine(frame.machines, target.endpoint_id);
                   if (browser == nullptr) {
                     return;
                   }
                   const std::string name = files::remote_file_name(target.path).value_or("");
                   // A folder is opened in the browser. A file goes to the editor only if its name
                   // is that of a text file and its size is within EDITOR_OPEN_LIMIT, which itself
                   // still counts; any other file becomes a download.
                   if (target.is_dir) {
                     files::navigate_to(*browser, files_loader(page, frame.state), target.path);
                   } else if (is_text_file_name(name) && target.size <= EDITOR_OPEN_LIMIT) {
                     // A machine that is no longer listed counts as not writable, so the file
                     // opens for reading only.
                     open_in_editor(page, frame.state, browser->target, target.path,
                                    entry != nullptr && entry->can_write);
                   } else {
                     start_download_choice(page, frame.state, browser->target,
                                           {DownloadFile{target.path, target.size}});
                   }
                 },
             },
             **outcome);
}

void start_upload_facts(FilesPage& page, AppState& state, std::vector<std::filesystem::path> paths,
                        files::MachineTarget machine, std::string folder) {
  // Looking up the chosen files happens in the background. Machine and folder are stored with the
  // work, so the upload goes where it was meant to go even if the person opens another folder
  // meanwhile.
  page.pending_actions.push_back(
      PendingUpload{start_typed_action(state.runtime,
                                       files::read_local_files_action(
                                           state.node->get().runtime.blocking, std::move(paths)),
                                       state.repaint),
                    std::move(machine), std::move(folder)});
}

// The outcome of a dialog that is open, once it came; none while it is open.
std::optional<DialogOutcome> take_dialog(StartedTypedAction<DialogOutcome>& dialog) {
  std::optional<base::Result<DialogOutcome>> outcome = dialog.slot->take();
  if (!outcome) {
    return std::nullopt;
  }
  if (!*outcome) {
    // A dialog action that failed as a whole is turned into the dialog's own error case, so
    // callers deal with one kind of failure.
    return DialogOutcome{DialogOutcome::Error{outcome->error().chain_text()}};
  }
  return std::move(**outcome);
}

void take_upload_choice(FilesPage& page, FilesFrame& frame) {
  if (!page.upload_choice) {
    return;
  }
  std::optional<DialogOutcome> outcome = take_dialog(page.upload_choice->dialog);
  if (!outcome) {
    return;
  }
  // The choice is moved out and the field emptied first, so the page is free for another dialog
  // and this outcome is handled once.
  UploadChoice choice = std::move(*page.upload_choice);
  page.upload_choice.reset();
  std::visit(
      base::Overloaded{
          [&](DialogOutcome::Chosen& chosen) {
            start_upload_facts(page, frame.state, std::move(chosen.paths),
                               std::move(choice.machine), std::move(choice.folder));
          },
          [](const DialogOutcome::NothingChosen&) {},
          [&](const DialogOutcome::Error& error) { toast_files_failure(frame.state, error.text); },
      },
      outcome->value);
}

// Makes one request per file, all into the same folder. local_name, when given, is used for each
// of them; without it the request carries no name of its own. The size may be unknown, as it is
// for a download that the editor asked for.
void add_downloads(FilesPage& page, const AppState& state, const DownloadChoice& choice,
                   const std::filesystem::path& folder, std::optional<std::string> local_name) {
  std::vector<TransferRequest> requests;
  for (const DownloadFile& file : choice.files) {
    requests.push_back(TransferRequest{
        TransferDirection{TransferDirection::Download{file.path, folder, local_name}}, file.size});
  }
  transfer_list(page, state)
      .add(choice.machine.name, choice.machine.admin_password, choice.machine.endpoint_id,
           std::move(requests));
}

void take_download_choice(FilesPage& page, FilesFrame& frame) {
  if (!page.download_choice) {
    return;
  }
  std::optional<DialogOutcome> outcome = take_dialog(page.download_choice->dialog);
  if (!outcome) {
    return;
  }
  DownloadChoice choice = std::move(*page.download_choice);
  page.download_choice.reset();
  std::visit(base::Overloaded{
                 [&](const DialogOutcome::Chosen& chosen) {
                   if (chosen.paths.empty()) {
                     return;
                   }
                   const std::filesystem::path& path = chosen.paths.front();
                   // A save dialog returns the path of a file, a folder dialog that of a folder.
                   // With save_as, "/data/a.txt" gives the folder "/data" and the name "a.txt";
                   // otherwise the whole path is the folder. The folder is remembered on the page
                   // in both cases.
                   if (choice.save_as) {
                     page.download_folder = path.parent_path();
                     add_downloads(page, frame.state, choice, path.parent_path(),
                                   path.filename().string());
                   } else {
                     page.download_folder = path;
                     add_downloads(page, frame.state, choice, path, std::nullopt);
                   }
                 },
                 [](const DialogOutcome::NothingChosen&) {},
                 [&](const DialogOutcome::Error& error) {
                   // A dialog that fails does not lose the download: it goes to the default
                   // folder, and the toast says where. Closing the dialog without a choice, in
                   // contrast, downloads nothing.
                   const std::filesystem::path folder = page.links.default_download_folder();
                   toast_files_failure(frame.state,
                                       fmt::format(fmt::runtime(DOWNLOAD_GOES_TO), error.text,
                                                   kit::display_path_short(folder)));
                   page.download_folder = folder;
                   add_downloads(page, frame.state, choice, folder, std::nullopt);
                 },
             },
             outcome->value);
}

void take_pending_uploads(FilesPage& page, FilesFrame& frame) {
  // Work that has not finished is moved into this list and takes the place of the old one at the
  // end, so the loop never erases from the vector it walks and the order stays.
  std::vector<PendingUpload> still_running;
  for (PendingUpload& pending : page.pending_actions) {
    std::optional<base::Result<files::LocalFileSet>> outcome = pending.action.slot->take();
    if (!outcome) {
      still_running.push_back(std::move(pending));
      continue;
    }
    if (!*outcome) {
      toast_files_failure(frame.state, outcome->error().chain_text());
      continue;
    }
    files::LocalFileSet& set = **outcome;
    toast_left_out_folders(frame.state, set.folders);
    // Files that could not be read are reported one by one, and the readable ones still go up.
    for (std::string& error : set.errors) {
      toast_files_failure(frame.state, std::move(error));
    }
    // Returns to the next upload before transfer_list is called, so a choice without usable files
    // does not create the list.
    if (set.files.empty()) {
      continue;
    }
    std::vector<TransferRequest> requests;
    for (files::LocalFileSet::File& file : set.files) {
      // The folder is copied, not moved, because each file of the set needs it.
      requests.push_back(TransferRequest{
          TransferDirection{TransferDirection::Upload{std::move(file.path), pending.folder}},
          file.size});
    }
    transfer_list(page, frame.state)
        .add(pending.machine.name, pending.machine.admin_password, pending.machine.endpoint_id,
             std::move(requests));
  }
  page.pending_actions = std::move(still_running);
}

// What the keyboard does on the folder view before anything is drawn.
void take_folder_keys(FilesPage& page, files::FolderBrowser& browser, FilesAsked& asked) {
  // While the path is being edited or a popup is open, the keys belong to that and no shortcut is
  // taken.
  if (page.toolbar.path_edit || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    return;
  }
  const std::uint64_t list_key = kit::combine_id(kit::combine_id(0, FILES_PAGE_ID), "list");
  const ImGuiID list_id = static_cast<ImGuiID>(list_key);
  const bool typing = ImGui::GetIO().WantTextInput;
  // With no widget holding the keyboard, the list takes it, so arrow keys work without a click
  // first. It does not do so while a text field wants the input.
  if (kit::keyboard_focus() == 0 && !typing && !kit::is_list_focus(list_key)) {
    kit::give_list_focus(list_key);
  }
  // Read again after the list may have been given the focus, since that can change the answer.
  const ImGuiID focused = kit::keyboard_focus();
  // The list holds the keyboard while no other widget does: nothing has the toolkit's focus, or
  // one of the list's own rows has it.
  const ImGuiWindow* focus_window = GImGui->NavWindow;
  const bool focus_in_list =
      focused == 0 ||
      (focus_window != nullptr &&
       std::string_view(focus_window->Name).find(files::LIST_AREA_ID) != std::string_view::npos);
  const bool list_focused = kit::is_list_focus(list_key) && !typing && focus_in_list;
  // The list's keys also work from the filter field, so the person can filter and move through the
  // rows without leaving it. focused_id names the list itself when the list holds the keyboard,
  // even if the toolkit's focus is on one of its rows.
  const files::ShortcutFocus focus{
      .list_keys_active = list_focused || (page.toolbar.filter_field_id &&
                                           focused == *page.toolbar.filter_field_id),
      .focused_id = list_focused ? list_id : focused,
      .list_id = list_id,
      .page_rows = files::page_step_rows(ImGui::GetContentRegionAvail().y),
  };
  std::vector<InputEvent>& events = kit::kit_context().frame_input();
  // The shortcuts take their events out of this vector, so a changed size afterwards shows that at
  // least one was used. Whether a filter was set is noted as well, because a shortcut may empty
  // it.
  const std::size_t before = events.size();
  const bool had_filter = !browser.filter_text.empty();
  const files::ShortcutOutcome outcome =
      files::take_files_shortcuts(events, focus, browser, asked.actions);
  if (events.size() != before) {
    // The keys a shortcut took must not reach the toolkit's widgets in this frame as well.
    kit::kit_context().hide_keys_for_frame(ImGui::GetIO());
    // ImGui queues typed characters apart from key presses, so the queue is emptied too; otherwise
    // the letter of a shortcut could still land in a text field.
    ImGui::GetIO().InputQueueCharacters.resize(0);
  }
  // An active field edits its own copy of the text and would put it back, or on the same
  // Escape take back the text it had when it was entered: the field lets go and takes the
  // keyboard again over the emptied filter.
  const std::optional<ImGuiID> filter_field = page.toolbar.filter_field_id;
  if (had_filter && browser.filter_text.empty() && filter_field &&
      ImGui::GetActiveID() == *filter_field) {
    ImGui::ClearActiveID();
    kit::focus_text_field(*filter_field, browser.filter_text, false);
  }
  files::apply_shortcut_outcome(outcome, true, browser, page.toolbar, asked.actions);
}

// The spinner over a folder on its way, fading in.
void show_slow_folder(const files::FolderBrowser& browser, ImVec2 min, ImVec2 max, double now) {
  const ImGuiID id = kit::combine_id(kit::combine_id(0, FILES_PAGE_ID), "slow");
  kit::KitMemory& memory = kit::kit_context().memory();
  // Only a folder on its way over a listing that is still shown gets this spinner. Forgetting the
  // start time lets the next slow folder begin its fade from zero.
  if (!browser.fresh_folder || !browser.view) {
    memory.forget(id);
    return;
  }
  // Stores the time of the first frame and returns that same time in later ones. After 0.3 s the
  // fade is 0.6 and still hidden, after 0.4 s it is 0.8 and drawn at that strength, and from 0.5 s
  // it stays at 1.
  const double since = memory.get_or_make<double>(id, now);
  const double fade = std::clamp((now - since) / SLOW_FADE_SECONDS, 0.0, 1.0);
  // Asked for before the early return, because without new frames the fade would stand still and
  // the spinner might never appear.
  kit::kit_context().requests().repaint_now = true;
  if (fade <= SLOW_SHOWN_FROM) {
    return;
  }
  // The spinner is placed over space already laid out, so the cursor is put back and what follows
  // does not move.
  const ImVec2 back = ImGui::GetCursorScreenPos();
  const float size = files::LOADING_SPINNER_SIZE;
  ImGui::SetCursorScreenPos(ImVec2((min.x + max.x - size) / 2.0f, (min.y + max.y - size) / 2.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, static_cast<float>(fade));
  kit::add_spinner(size, kit::ACCENT);
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos(back);
}

void draw_notices(const files::MachineEntry& machine, const files::FolderBrowser& browser) {
  // The note needs a listing to speak of: it tells that the rows are from before the machine went
  // offline.
  if (!machine.online && browser.view) {
    kit::show_tinted_note(fmt::format(fmt::runtime(OFFLINE_LISTING_NOTE), machine.name),
                          kit::AMBER);
    ImGui::Dummy(ImVec2(0, NOTICE_SPACE));
  }
  if (browser.view && browser.view->truncated) {
    kit::show_tinted_note(
        fmt::format(fmt::runtime(LISTING_CUT_NOTE), kit::format_with_commas(AGENT_LISTING_LIMIT)),
        kit::AMBER);
    ImGui::Dummy(ImVec2(0, NOTICE_SPACE));
  }
}

// The list in its frame, filling the height left.
void draw_list_area(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                    files::FolderBrowser& browser, float height, FilesAsked& asked) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // Rounds to 1/32 of a pixel: 10.04 becomes 321 / 32 = 10.03125. Fill and outline use the same
  // rounded corners and therefore meet.
  const auto snap = [](float v) {
    return std::round(v * 32.0f) / 32.0f;
  };
  const ImVec2 snapped_min(snap(min.x), snap(min.y));
  const ImVec2 snapped_max(snap(min.x + width), snap(min.y + height));
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(snapped_min, snapped_max, kit::to_imgui(LIST_FILL), LIST_ROUNDING);
  painter.AddRect(snapped_min, snapped_max, kit::to_imgui(LIST_STROKE), LIST_ROUNDING, 0, 1.0f);
  // The child has no background of its own, so the rounded fill painted before it stays visible
  // behind the rows.
  ImGui::BeginChild("list", ImVec2(width, height), false, ImGuiWindowFlags_NoBackground);
  files::draw_file_list(browser, machine, browser.target.admin_password.has_value(),
                        page.view_settings, asked.actions, page.links.clock->now());
  ImGui::EndChild();
  show_slow_folder(browser, snapped_min, snapped_max, frame.now_seconds);
}

ChangeDialogContext change_context(FilesPage& page, const AppState& state,
                                   const files::FolderLoader& loader) {
  std::span<const files::ListedEntry> entries;
  if (page.change_dialog) {
    const files::FolderBrowser* browser =
        files_browser(page, page.change_dialog->machine.endpoint_id);
    // The rows are passed on only while the browser still shows the dialog's folder; otherwise the
    // dialog gets an empty list and not the rows of another folder. They are a view into the
    // browser's data, good only until that listing changes.
    if (browser != nullptr && browser->view && browser->path == page.change_dialog->folder) {
      entries = browser->view->entries;
    }
  }
  files::FileAgentAccess access = files_access(page, state);
  return ChangeDialogContext{
      .runner = files_runner(state),
      .sender =
          [access](const files::MachineTarget& machine) {
            mesh::AgentTarget target = access.target(machine.endpoint_id);
            target.timeout = CHANGE_CONNECT_TIMEOUT;
            return agent_change_sender(std::move(target));
          },
      .loader = &loader,
      .sort = page.view_settings,
      .entries = entries,
  };
}

void show_dialogs(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine) {
  if (page.change_dialog) {
    // The context holds a pointer to this loader, so it has to live until show_change_dialog
    // returns.
    const files::FolderLoader loader = files_loader(page, frame.state);
    const ChangeDialogAsked asked =
        show_change_dialog(*page.change_dialog, change_context(page, frame.state, loader));
    // Copied before the dialog can be destroyed, as the steps below still need the machine.
    const files::MachineTarget changed_machine = page.change_dialog->machine;
    if (asked.close) {
      page.change_dialog.reset();
    }
    for (const std::string& folder : asked.changed_folders) {
      // Goes by the dialog's machine and not the current one, so the right browser reloads even
      // after the person switched machines.
      reload_folder_views(page, frame.state, changed_machine.endpoint_id, folder);
    }
    if (asked.failure_toast) {
      toast_files_failure(frame.state, *asked.failure_toast);
    }
    // An outcome that ends administrator mode clears the password for that machine and shows the
    // first failure, so the person learns why the mode is gone.
    if (asked.outcome && ends_administrator_mode(*asked.outcome) && asked.outcome->first_failure) {
      page.admin_asked = false;
      set_admin_password(page, frame.state, changed_machine.endpoint_id, std::nullopt);
      toast_files_failure(frame.state, error_toast_text(*asked.outcome->first_failure));
    }
    if (asked.open_text_file && page.current_machine == changed_machine.endpoint_id) {
      open_in_editor(page, frame.state, changed_machine, *asked.open_text_file, machine.can_write);
    }
  }
  // Both are read before the prompt is drawn, because drawing it may close it and change these
  // fields. The password field being set is what marks the prompt as open.
  const bool prompt_was_open = page.admin_prompt.password.has_value();
  const crypto::EndpointId prompted = page.admin_prompt.machine;
  if (prompt_was_open) {
    const files::MachineEntry* prompted_entry = find_machine(frame.machines, prompted);
    const std::string name = prompted_entry != nullptr ? prompted_entry->name : machine.name;
    // There are three ways on: an entered password is applied, a prompt closed without one ends
    // the mode, and a prompt still open changes nothing.
    if (std::optional<std::string> password = show_admin_password_prompt(page.admin_prompt, name)) {
      set_admin_password(page, frame.state, prompted, password);
      // Done after the password was handed over; wiping it earlier would pass on an emptied text.
      kit::wipe_secret_text(*password);
    } else if (!page.admin_prompt.password) {
      // Closed without a password: administrator mode ends.
      page.admin_asked = false;
      set_admin_password(page, frame.state, prompted, std::nullopt);
    }
  }
}

void draw_exists_question(FilesPage& page) {
  if (page.transfers) {
    file_exists_dialog(page.transfers_panel, *page.transfers);
  }
}

// Returns the height the panel needs, which the folder view takes off the list's height. Before
// the first transfer there is no panel, and the height is 0.
float draw_transfers_panel(FilesPage& page, AppState& state) {
  if (!page.transfers) {
    return 0;
  }
  return transfers_panel(page.transfers_panel, *page.transfers, files_runner(state),
                         toast_pusher(state.toasts), page.links.choosers.show_in_folder);
}

void draw_folder_view(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                      files::FolderBrowser& browser, FilesAsked& asked) {
  // Runs before any widget is drawn, so that a key taken as a shortcut is gone before the widgets
  // read the input.
  take_folder_keys(page, browser, asked);
  const std::string offline_text =
      fmt::format(fmt::runtime(files::MACHINE_OFFLINE_FORMAT), machine.name);
  const float width = ImGui::GetContentRegionAvail().x;
  kit::show_page_header(files::FILES_TITLE, files_status_text(browser), [&] {
    files::draw_files_transfer_bar(
        files::HeaderActionsInput{machine, browser, offline_text, width,
                                  files::HeaderPicker{frame.machines, page.chooser_filter}},
        asked.actions);
  });
  // The panel comes before the list in the code because the list needs to know its height.
  const float panel_height = draw_transfers_panel(page, frame.state);
  files::draw_files_toolbar(files::toolbar_input(browser, page.view_settings.show_hidden,
                                                 machine.admin_possible, machine.online),
                            page.toolbar, browser.filter_text, asked.actions);
  ImGui::Dummy(ImVec2(0, NOTICE_SPACE));
  draw_notices(machine, browser);
  // With 600 left and a panel of 120 the list gets 480. The floor of 1 matters because ImGui reads
  // a child height of 0 or less as a request to fill the space.
  const float height = std::max(ImGui::GetContentRegionAvail().y - panel_height, 1.0f);
  draw_list_area(page, frame, machine, browser, height, asked);
}

} // namespace

// Each function holds its own share of the loop, so the loop lives at least as long as any one of
// them.
FileChoosers native_file_choosers(std::shared_ptr<sys::DesktopLoop> loop) {
  return FileChoosers{
      .upload_files =
          [loop](const ActionRunner& runner) { return pick_files_to_upload(runner, loop); },
      .download_folder =
          [loop](const ActionRunner& runner, std::filesystem::path start) {
            return pick_download_folder(runner, loop, std::move(start));
          },
      .save_path =
          [loop](const ActionRunner& runner, std::filesystem::path start, std::string name) {
            return pick_save_path(runner, loop, std::move(start), std::move(name));
          },
      .show_in_folder =
          [loop](const ActionRunner& runner, std::filesystem::path file) {
            return start_reveal_in_folder(runner, loop, std::move(file));
          },
  };
}

// Machines with an open browser are passed along with the session's, by id and name, so the list
// can still be built with one the session no longer names.
std::vector<files::MachineEntry> files_machines(const FilesPage& page, const AppState& state) {
  std::vector<files::KeptMachine> kept;
  for (const auto& [id, browser] : page.browsers) {
    kept.push_back(files::KeptMachine{id, browser.target.name});
  }
  return files::build_machine_list(state.session, kept);
}

// Chooses the text in order: no listing yet, a selection, exactly one item, then a count, which
// also covers an empty folder. Two files and one folder selected give a count of 3 and the size of
// the two files.
std::string files_status_text(const files::FolderBrowser& browser) {
  if (!browser.view) {
    return std::string(browser.pending_load ? OPENING_STATUS : NOT_OPENED_STATUS);
  }
  const files::FolderView& view = *browser.view;
  const std::uint64_t selected = view.selected_files + view.selected_folders;
  if (selected > 0) {
    // Folders add no bytes, so a selection of folders alone leaves the size part empty and does
    // not claim zero bytes.
    const std::string size = view.selected_files > 0
                                 ? fmt::format(fmt::runtime(SELECTED_SIZE_PART),
                                               kit::byte_count_text(view.selected_bytes))
                                 : std::string();
    return fmt::format(fmt::runtime(SELECTED_STATUS), kit::format_with_commas(selected), size);
  }
  if (view.entries.size() == 1) {
    return std::string(ONE_ITEM_STATUS);
  }
  return fmt::format(fmt::runtime(ITEMS_STATUS), kit::format_with_commas(view.entries.size()));
}

// The first reason that applies wins, so a machine that is both read-only and offline is reported
// as read-only. No text means that the drop is accepted.
std::optional<std::string> drop_refusal(const files::MachineEntry& machine,
                                        const files::FolderBrowser& browser) {
  if (!machine.can_write) {
    return fmt::format(fmt::runtime(files::READ_ONLY_FORMAT), machine.name);
  }
  if (!machine.online) {
    return fmt::format(fmt::runtime(files::MACHINE_OFFLINE_FORMAT), machine.name);
  }
  // While a new folder is on its way, the rows still shown are those of the one before, and a drop
  // could land in a folder the person does not see.
  if (!browser.view || browser.fresh_folder) {
    return std::string(files::OPEN_FOLDER_FIRST);
  }
  return std::nullopt;
}

void take_dropped_files(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                        std::vector<std::filesystem::path> paths) {
  if (paths.empty() || !page.current_machine) {
    return;
  }
  files::FolderBrowser* browser = files_browser(page, *page.current_machine);
  if (browser == nullptr) {
    return;
  }
  if (std::optional<std::string> refused = drop_refusal(machine, *browser)) {
    toast_files_failure(frame.state, std::move(*refused));
    return;
  }
  // Takes the target from the browser, not from the machine entry, so the upload carries the
  // browser's administrator password if one is set.
  start_upload_facts(page, frame.state, std::move(paths), browser->target, browser->path);
}

void take_files_outcomes(FilesPage& page, FilesFrame& frame) {
  // Comes first, so that a machine chosen here is already current for the steps below. Only a page
  // without a chosen machine is given one.
  if (!page.current_machine) {
    if (const files::MachineEntry* only = files::only_available_machine(frame.machines)) {
      choose_machine(page, frame.state, only->name, only->endpoint_id);
    }
  }
  // The order counts: reconnect looks at the error and the pending load that this step leaves
  // behind, and a chosen upload queued below is already asked for its result by
  // take_pending_uploads in the same frame.
  take_browser_loads(page, frame);
  take_finished_uploads(page, frame);
  reconnect(page, frame);
  take_link(page, frame);
  take_upload_choice(page, frame);
  take_download_choice(page, frame);
  take_pending_uploads(page, frame);
}

FilesAsked draw_files(FilesPage& page, FilesFrame& frame) {
  FilesAsked asked;
  ImGui::PushID(FILES_PAGE_ID.data(), FILES_PAGE_ID.data() + FILES_PAGE_ID.size());
  // Pops the id on each way out of this function, including the early returns, so that ImGui's id
  // stack stays balanced.
  struct PopId {
    ~PopId() { ImGui::PopID(); }
  } pop_id;
  if (page.editor) {
    FilesEditor& editor = *page.editor;
    const EditorExit exit = show_files_editor(editor, files_editor_links(page, frame.state));
    switch (exit) {
    case EditorExit::Keep:
      break;
    case EditorExit::Close:
    case EditorExit::CloseAndDownload: {
      // `editor` refers into page.editor, so machine and path are copied before the reset destroys
      // it.
      const files::MachineTarget machine = editor.machine;
      const std::string path = editor.state.path;
      page.editor.reset();
      // A path without a parent stands for itself.
      const std::string folder = files::parent_remote_path(path).value_or(path);
      if (exit == EditorExit::CloseAndDownload) {
        start_download_choice(page, frame.state, machine, {DownloadFile{path, std::nullopt}});
      }
      if (files::FolderBrowser* browser = files_browser(page, machine.endpoint_id)) {
        // Opening the folder again loads it, so a file that was just saved shows its new size and
        // time.
        files::navigate_to(*browser, files_loader(page, frame.state), folder);
      }
      break;
    }
    }
    draw_exists_question(page);
    // folder_view stays false here, so show_page skips apply_files_asked, and no change dialog or
    // password prompt appears over the editor.
    return asked;
  }
  const files::MachineEntry* machine =
      page.current_machine ? find_machine(frame.machines, *page.current_machine) : nullptr;
  files::FolderBrowser* browser =
      page.current_machine ? files_browser(page, *page.current_machine) : nullptr;
  // No machine was chosen, or the chosen one is no longer listed or has no browser; in each case
  // the person chooses again.
  if (machine == nullptr || browser == nullptr) {
    files::fit_machine_filter(page.chooser_filter, frame.machines.size());
    const std::optional<files::page_action::ChooseMachine> chosen =
        files::show_machine_chooser(files::MachineChooser{
            frame.machines, page.chooser_filter,
            frame.state.session.this_device &&
                frame.state.session.this_device->role != proto::MemberRole::Member,
            [&] {
              draw_transfers_panel(page, frame.state);
            }});
    if (chosen) {
      choose_machine(page, frame.state, chosen->name, chosen->endpoint_id);
    }
    draw_exists_question(page);
    return asked;
  }
  draw_folder_view(page, frame, *machine, *browser, asked);
  asked.folder_view = true;
  // Dropped files are collected only while a folder is shown, since only then is there a place for
  // them to go.
  for (const std::string& path : kit::kit_context().take_dropped_paths()) {
    asked.dropped.emplace_back(path);
  }
  return asked;
}

void apply_files_asked(FilesPage& page, FilesFrame& frame, FilesAsked asked) {
  if (!page.current_machine) {
    return;
  }
  const files::MachineEntry* found = find_machine(frame.machines, *page.current_machine);
  if (found == nullptr) {
    return;
  }
  // The entry is copied: a chosen machine changes which one is current.
  const files::MachineEntry machine = *found;
  take_dropped_files(page, frame, machine, std::move(asked.dropped));
  for (const files::PageAction& action : asked.actions) {
    // Looked up again for each action, because an earlier one may have switched machines. If the
    // new machine is not in this frame's list, the copy from the start is used.
    const files::MachineEntry* current =
        page.current_machine ? find_machine(frame.machines, *page.current_machine) : nullptr;
    apply_page_action(page, frame, current != nullptr ? *current : machine, action);
  }
  // An action may just have opened the editor, and the dialogs then stay away from it.
  if (!page.editor) {
    show_dialogs(page, frame, machine);
  }
  draw_exists_question(page);
}

void show_page(FilesPage& page, PageContext& context) {
  // The list is built once and does not change during the frame, so pointers from find_machine
  // stay good until the frame ends.
  const std::vector<files::MachineEntry> machines = files_machines(page, context.state);
  FilesFrame frame{context.state, machines, ImGui::GetTime()};
  take_files_outcomes(page, frame);
  FilesAsked asked = draw_files(page, frame);
  if (asked.folder_view) {
    apply_files_asked(page, frame, std::move(asked));
  }
}

// Uses the command up: its title is moved out. The page is made the current one after the machine
// is chosen.
void take_command(FilesPage& page, command::OpenFiles& command, PageContext& context) {
  choose_machine(page, context.state, std::move(command.title), command.machine);
  context.shown.current = FilesPage::PAGE;
}

void network_left(FilesPage& page, PageContext&) {
  if (page.transfers) {
    // Transfers are cancelled while the list still exists; the assignment below drops it.
    page.transfers->cancel_all();
  }
  for (auto& [id, browser] : page.browsers) {
    if (browser.target.admin_password) {
      // Overwritten before the browsers are destroyed, since giving memory back does not clear it.
      kit::wipe_secret_text(*browser.target.admin_password);
    }
  }
  close_admin_password_prompt(page.admin_prompt);
  // The links are the page's connections to the rest of the program and not part of one network's
  // state, so they are carried over into the fresh page.
  FilesPageLinks links = std::move(page.links);
  page = FilesPage{};
  page.links = std::move(links);
}

// Names the file whose changes would be lost, or nothing when no editor is open or its text is
// unchanged.
std::optional<std::string> unsaved_edit(const FilesPage& page) {
  if (page.editor && editor_changed(page.editor->state)) {
    return page.editor->state.name;
  }
  return std::nullopt;
}

std::size_t transfers_not_ended(const FilesPage& page) {
  if (!page.transfers) {
    return 0;
  }
  // Counted anew on each call from the transfers themselves, so there is no second counter to keep
  // in step.
  const TransferSummary summary =
      summarize_transfers(page.transfers->transfers(), base::SystemClock::instance().now());
  return static_cast<std::size_t>(summary.running + summary.waiting);
}

std::string files_rail_badge(const FilesPage& page) {
  if (!page.transfers) {
    return {};
  }
  const TransferSummary summary =
      summarize_transfers(page.transfers->transfers(), base::SystemClock::instance().now());
  // Work in progress goes before open questions: 2 running and 1 waiting show "3", and transfers
  // to decide on appear only once nothing runs or waits. An empty text means no badge.
  if (summary.running + summary.waiting > 0) {
    return kit::format_with_commas(summary.running + summary.waiting);
  }
  if (summary.to_decide > 0) {
    return fmt::format(fmt::runtime(TO_DECIDE_BADGE), summary.to_decide);
  }
  return {};
}

} // namespace quorvel::desktop
