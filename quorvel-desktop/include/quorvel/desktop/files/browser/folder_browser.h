#pragma once
// The whole state of one machine's folder pane on the Files page: the folder it shows or loads,
// the history of folders, the listing as last loaded with its display order and selection, the
// error of the last load and the load that runs. Window thread only; the one thing shared with
// the runtime is the slot of the running load.
//
//     navigate_to / go_up / go_back / go_forward / refresh  ->  start_load (aborts the old one)
//     every frame: apply_finished_load(sort)  ->  view (listing) or load_error (failure)
//
// Invariants after every operation: an entry that is not in `visible_order` is not selected;
// `cursor` and `anchor`, when present, are in `visible_order`; the counts match the selection.

#include "quorvel/desktop/files/browser/folder_actions.h"
#include "quorvel/desktop/files/paths/entry_order.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/base/clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

// The path of a new pane: the machine's agent resolves it to the home folder.
inline constexpr std::string_view HOME_FOLDER_PATH = "~";

// A loaded folder as the pane shows it. The entries are never reordered: the display order and
// the selection refer to them by index.
struct FolderView {
  // The entry the keyboard works on.
  std::optional<std::size_t> cursor;
  // Where a Shift range starts.
  std::optional<std::size_t> anchor;
  std::vector<ListedEntry> entries;
  // The entries that pass the filter, in display order.
  std::vector<std::size_t> visible_order;
  // One bit per entry.
  std::vector<bool> selected;
  std::uint64_t selected_files = 0;
  // The sizes of the selected files; folders add nothing.
  std::uint64_t selected_bytes = 0;
  std::uint64_t selected_folders = 0;
  bool truncated = false;
};

enum class HistoryMove { New, Back, Forward };

// The listing behind a load: the machine, the folder and the entry to select.
using ListFolder = std::function<boost::asio::awaitable<base::Result<ListingOutcome>>(
    MachineTarget target, std::string path, std::optional<std::string> select_name)>;

// What starting a load needs: where the action runs and asks for frames, the listing, and the
// clock that times the load. The clock outlives the loader.
struct FolderLoader {
  ActionRunner runner;
  ListFolder list;
  const base::Clock* clock = nullptr;
};

// The page's loader: `list_folder_action` through `access`.
FolderLoader folder_loader(ActionRunner runner, FileAgentAccess access, const base::Clock& clock);

struct FolderBrowser {
  MachineTarget target;
  // Absent before the first listing and after a failed load.
  std::optional<FolderView> view;
  // The folder shown or being loaded; the first listing replaces HOME_FOLDER_PATH by the
  // folder's path as the machine reports it.
  std::string path{HOME_FOLDER_PATH};
  std::string filter_text;
  // Most recent last; no limit, duplicates kept.
  std::vector<std::string> back_stack;
  std::vector<std::string> forward_stack;
  // The explained error of the last failed load.
  std::optional<FileErrorText> load_error;
  base::Clock::time_point load_started{};
  // Seconds on the user interface's clock before which the page does not reload a failed
  // folder by itself.
  double retry_after = 0;
  // The running load; its presence is the sign that a load runs.
  std::optional<StartedTypedAction<ListingOutcome>> pending_load;
  // Set by a navigation to another folder (and a refresh with no view): the old view is drawn
  // dimmed and the arriving listing inherits no selection. Cleared when an outcome is applied.
  bool fresh_folder = false;
  // Requests to the list for the next frame; the list reads and clears them.
  bool reveal_cursor = false;
  bool scroll_to_top = false;
};

// A browser of `target` at HOME_FOLDER_PATH with nothing loaded; the page starts the first load.
FolderBrowser new_folder_browser(MachineTarget target, base::Clock::time_point now);

// Opens `path`: the current path again is a refresh (history and filter kept), any other a new
// step of the history.
void navigate_to(FolderBrowser& browser, const FolderLoader& loader, std::string path);
// The parent of the current folder; nothing at a root.
void go_up(FolderBrowser& browser, const FolderLoader& loader);
// One step back or forward in the history; nothing when that way is empty.
void go_back(FolderBrowser& browser, const FolderLoader& loader);
void go_forward(FolderBrowser& browser, const FolderLoader& loader);
// Loads the current folder again; a shown view keeps its selection, carried by name.
void refresh(FolderBrowser& browser, const FolderLoader& loader);
void navigate(FolderBrowser& browser, const FolderLoader& loader, std::string path,
              HistoryMove move);
// Starts listing the current path, aborting the load that runs; only the newest load's outcome
// can reach the view.
void start_load(FolderBrowser& browser, const FolderLoader& loader,
                std::optional<std::string> select_name);

// Applies the running load's outcome once it has arrived; nothing while it runs. Called for
// every browser on every frame, before the pane is drawn.
void apply_finished_load(FolderBrowser& browser, const SortSetting& sort);
// Builds the view's display order again after the sort setting or the hidden-entry rule
// changed; nothing without a view.
void rebuild_visible_order(FolderBrowser& browser, const SortSetting& sort);
// After the filter text changed: a non-empty filter selects the first match alone.
void apply_filter_change(FolderBrowser& browser, const SortSetting& sort);

// Selection of the list and the shortcuts; nothing without a view.
void select_all(FolderBrowser& browser);
void clear_selection(FolderBrowser& browser);
// Moves the cursor by `step` rows of the display order (saturating at both ends); with
// `extend`, selects the range from the anchor, else the target alone.
void move_cursor(FolderBrowser& browser, std::int64_t step, bool extend);
// Selects the display range from the anchor (the first visible entry when there is none) to
// `entry`, which becomes the cursor; nothing when `entry` is not visible.
void select_range_to(FolderBrowser& browser, std::size_t entry);
// Sets the three counts from the selection bits, for callers that set bits themselves.
void recount_selection(FolderView& view);

// Seconds since the running load started; 0 when none runs.
float seconds_loading(const FolderBrowser& browser, base::Clock::time_point now);

} // namespace quorvel::desktop::files
