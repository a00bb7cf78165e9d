#pragma once
// The Files page: one machine's folders at a time, their transfers, their changes and the editor
// of one text file. Everything that outlives a frame lives in `FilesPage`; each frame the page
// takes in what its background work delivered, draws the machine chooser, the folder view or
// the editor, and then applies, in order, the actions its parts asked for.
//
//     frame:  take outcomes -> draw_files(page, view) -> FilesAsked -> apply_files_asked
//     the App: show_page, settle_page (the rail's badge), take_command (OpenFiles),
//              network_left (a fresh page, every transfer cancelled)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/downloads/downloads_folder.h"
#include "quorvel/desktop/file_dialogs/native_dialogs.h"
#include "quorvel/desktop/files/browser/folder_actions.h"
#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/dialogs/admin_password_prompt.h"
#include "quorvel/desktop/files/dialogs/change_dialog.h"
#include "quorvel/desktop/files/files_editor.h"
#include "quorvel/desktop/files/machines/machine_list.h"
#include "quorvel/desktop/files/page_actions/page_action.h"
#include "quorvel/desktop/files/paths/entry_order.h"
#include "quorvel/desktop/files/toolbar/files_toolbar.h"
#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers_panel.h"

#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view FILES_PAGE_ID = "files-page";
inline constexpr std::string_view OPENING_STATUS = "Opening\u2026";
inline constexpr std::string_view NOT_OPENED_STATUS = "Not opened";
// "{}" the number of selected entries, then the size part or nothing.
inline constexpr std::string_view SELECTED_STATUS = "{} selected{}";
inline constexpr std::string_view SELECTED_SIZE_PART = " \u00B7 {}";
inline constexpr std::string_view ONE_ITEM_STATUS = "1 item";
inline constexpr std::string_view ITEMS_STATUS = "{} items";
inline constexpr std::string_view OFFLINE_LISTING_NOTE =
    "{} is offline. This is what the folder held before.";
inline constexpr std::string_view LISTING_CUT_NOTE =
    "This folder is too large to show completely: these are {} of its entries.";
// The most entries an agent sends of one folder.
inline constexpr std::uint64_t AGENT_LISTING_LIMIT = 20'000;
inline constexpr std::string_view DEVICE_NOT_FILE = "{} is a device or socket, not a file";
inline constexpr std::string_view ONE_FOLDER_LEFT_OUT =
    "\u201c{}\u201d is a folder. Only files can be transferred.";
inline constexpr std::string_view FOLDERS_LEFT_OUT =
    "{} folders were left out. Only files can be transferred.";
inline constexpr std::string_view CHANGE_STILL_UNDER_WAY = "The last change is still under way";
// "{}" the dialog's failure, then the default download folder.
inline constexpr std::string_view DOWNLOAD_GOES_TO = "{} The download goes to {}.";
// "{}" the transfers that wait for the answer to the file-exists question.
inline constexpr std::string_view TO_DECIDE_BADGE = "{} to decide";
// A reload of an unreachable machine's folder waits this long after the last one.
inline constexpr double RECONNECT_SECONDS = 10.0;
// The editor opens files up to this size from the list; larger ones download.
inline constexpr std::uint64_t EDITOR_OPEN_LIMIT = 1'048'576;

// The system's file dialogs as the page opens them; tests put their own in.
struct FileChoosers {
  std::function<StartedTypedAction<DialogOutcome>(const ActionRunner&)> upload_files;
  std::function<StartedTypedAction<DialogOutcome>(const ActionRunner&, std::filesystem::path)>
      download_folder;
  std::function<StartedTypedAction<DialogOutcome>(const ActionRunner&, std::filesystem::path,
                                                  std::string)>
      save_path;
  ShowInFolder show_in_folder;
};

// The native dialogs on `loop`; without a loop each dialog is an error of its own, and Show in
// folder opens the folder alone.
FileChoosers native_file_choosers(std::shared_ptr<sys::DesktopLoop> loop);

// What the App gives the page once, at its start.
struct FilesPageLinks {
  std::shared_ptr<const mesh::DeviceKey> key;
  FileChoosers choosers = native_file_choosers(nullptr);
  // Times the loads; outlives the page.
  const base::Clock* clock = &base::SystemClock::instance();
  // Where downloads go when the person never chose a folder.
  std::function<std::filesystem::path()> default_download_folder = [] {
    return downloads_folder();
  };
};

// The files of one download choice, each with its size in the listing.
struct DownloadFile {
  std::string path;
  std::optional<std::uint64_t> size;
};

// A system dialog that is open, with what its answer is for.
struct UploadChoice {
  StartedTypedAction<DialogOutcome> dialog;
  files::MachineTarget machine;
  // The machine's folder the files go to.
  std::string folder;
};
struct DownloadChoice {
  StartedTypedAction<DialogOutcome> dialog;
  files::MachineTarget machine;
  std::vector<DownloadFile> files;
  // The save dialog of one file, not the folder picker.
  bool save_as = false;
};

// The facts of local files being read before their upload.
struct PendingUpload {
  StartedTypedAction<files::LocalFileSet> action;
  files::MachineTarget machine;
  std::string folder;
};

struct PendingLink {
  StartedTypedAction<files::LinkOutcome> action;
  files::MachineTarget machine;
};

struct FilesPage {
  static constexpr Page PAGE = Page::Files;

  FilesPageLinks links;
  // Each machine's browser, made the first time it is chosen and kept for the run.
  std::map<crypto::EndpointId, files::FolderBrowser> browsers;
  std::optional<crypto::EndpointId> current_machine;
  std::string chooser_filter;
  // The path field and the filter field's id.
  files::ToolbarFields toolbar;
  std::vector<PendingUpload> pending_actions;
  std::optional<PendingLink> link_result;
  std::optional<UploadChoice> upload_choice;
  std::optional<DownloadChoice> download_choice;
  AdminPasswordPrompt admin_prompt;
  std::optional<ChangeDialog> change_dialog;
  // While present the editor is the page.
  std::optional<FilesEditor> editor;
  files::SortSetting view_settings;
  std::optional<std::filesystem::path> download_folder;
  // Made with the first transfer; each run takes the node of its start.
  std::unique_ptr<TransferList> transfers;
  TransfersPanel transfers_panel;
  // The person asked for administrator mode and the machine may ask for the password.
  bool admin_asked = false;
  // The finished uploads whose folder was reloaded.
  std::set<std::uint64_t> uploads_seen_finished;
  // The machines seen offline since their folder last loaded; they reload once back.
  std::set<crypto::EndpointId> seen_offline;
};

// What the page's parts asked for in one frame, applied after it in this order.
struct FilesAsked {
  files::PageActions actions;
  // Local paths dropped on the window.
  std::vector<std::filesystem::path> dropped;
  // The folder view was drawn: its actions, dialogs and question follow it.
  bool folder_view = false;
};

// What a frame of the page works with.
struct FilesFrame {
  AppState& state;
  // This frame's machines.
  const std::vector<files::MachineEntry>& machines;
  // The seconds on the user interface's clock.
  double now_seconds = 0;
};

// The runner of the page's background work.
ActionRunner files_runner(const AppState& state);
// A failure the page takes in: a red toast for 9 seconds.
void toast_files_failure(AppState& state, std::string text);
// The toast about folders among entries to transfer: one named, more counted; none for none.
void toast_left_out_folders(AppState& state, const std::vector<std::string>& folders);

// The browser of `machine`, or none before it was first chosen.
files::FolderBrowser* files_browser(FilesPage& page, const crypto::EndpointId& machine);
// What the editor's work needs of the page.
EditorLinks files_editor_links(const FilesPage& page, const AppState& state);
// The editor of `path` on `machine` in place of the one the page held, its load started.
void open_in_editor(FilesPage& page, const AppState& state, files::MachineTarget machine,
                    std::string path, bool writable);

// The page's loader of folders, through the app's node.
files::FolderLoader files_loader(const FilesPage& page, const AppState& state);
files::FileAgentAccess files_access(const FilesPage& page, const AppState& state);

// The machine list of this frame: the session's machines and those the page keeps.
std::vector<files::MachineEntry> files_machines(const FilesPage& page, const AppState& state);

// Makes the machine current, with a browser made for it the first time.
void choose_machine(FilesPage& page, const AppState& state, std::string name,
                    const crypto::EndpointId& endpoint_id);
// Opens the save dialog for one file, the folder picker for several.
void start_download_choice(FilesPage& page, const AppState& state, files::MachineTarget machine,
                           std::vector<DownloadFile> files);
// Administrator mode of one machine for its transfers and its browser: a password (empty when
// the machine may need none), or none to end it.
void set_admin_password(FilesPage& page, const AppState& state,
                        const crypto::EndpointId& endpoint_id,
                        const std::optional<std::string>& password);
// Applies one action against `machine`, the current machine's entry; nothing without a current
// machine and its browser.
void apply_page_action(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                       const files::PageAction& action);

// The header's status text of the browser on show.
std::string files_status_text(const files::FolderBrowser& browser);

// Starts the facts of `paths` for an upload into the current folder, or refuses the drop with a
// red toast.
void take_dropped_files(FilesPage& page, FilesFrame& frame, const files::MachineEntry& machine,
                        std::vector<std::filesystem::path> paths);
// Why a drop on the current folder is refused; none when it is accepted.
std::optional<std::string> drop_refusal(const files::MachineEntry& machine,
                                        const files::FolderBrowser& browser);

// Takes in what the page's background work delivered (the frame's steps before drawing).
void take_files_outcomes(FilesPage& page, FilesFrame& frame);
// Draws the page for this frame: what the person asked for comes back.
FilesAsked draw_files(FilesPage& page, FilesFrame& frame);
void apply_files_asked(FilesPage& page, FilesFrame& frame, FilesAsked asked);

// The page's part of the frame: outcomes taken, drawn, what was asked carried out.
void show_page(FilesPage& page, PageContext& context);
// The machine's files opened, and the page shown.
void take_command(FilesPage& page, command::OpenFiles& command, PageContext& context);
// After this device left its network: every transfer cancelled and a fresh page.
void network_left(FilesPage& page, PageContext& context);

// What would stop if the app quit now: the file of an unsaved edit, the transfers not ended.
std::optional<std::string> unsaved_edit(const FilesPage& page);
std::size_t transfers_not_ended(const FilesPage& page);
// The rail's badge of the page: the transfers under way or waiting, else those to decide; empty
// when there are none.
std::string files_rail_badge(const FilesPage& page);

} // namespace quorvel::desktop
