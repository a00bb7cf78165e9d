#pragma once
// The drawing of the transfers panel: its header strip (the title, the counts, a badge for the
// transfers waiting for a decision, the fold button and "Clear finished") and below it one row
// per transfer with its name, where it goes, its status, its progress and its buttons. Drawing
// only reads the list and tells what was clicked; `apply_transfer_panel_asked` then acts on the
// list, after the rows are drawn and no transfer is locked.
//
//     frame:  draw_transfer_rows(panel, list.transfers(), summary, now) -> TransferPanelAsked
//             apply_transfer_panel_asked(panel, list, asked, runner)
//
// Window thread only. A row holds its transfer's lock while it is drawn, and no two.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include "quorvel/base/clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr float TRANSFER_HEADER_HEIGHT = 38;
inline constexpr float TRANSFER_ROW_HEIGHT = 50;
inline constexpr std::string_view TRANSFER_ROWS_ID = "transfer-rows";

inline constexpr std::string_view TRANSFERS_TITLE = "Transfers";
// "{}" is the plain number of transfers waiting for a decision.
inline constexpr std::string_view TO_DECIDE_FORMAT = "{} to decide";
inline constexpr std::string_view HIDE_TRANSFERS = "Hide transfers";
inline constexpr std::string_view SHOW_TRANSFERS = "Show transfers";
inline constexpr std::string_view CLEAR_FINISHED = "Clear finished";

inline constexpr std::string_view CANCEL_TRANSFER = "Cancel";
inline constexpr std::string_view RETRY_TRANSFER = "Retry";
inline constexpr std::string_view DECIDE = "Decide";
inline constexpr std::string_view SHOW_IN_FOLDER = "Show in folder";
inline constexpr std::string_view REMOVE_AND_DELETE = "Remove, and delete the unfinished file";

// What the panel keeps between frames.
struct TransfersPanelState {
  // Only the header strip is shown.
  bool collapsed = false;
  // The last Show in folder; starting another aborts it. The page shows its failure.
  std::optional<StartedAction> reveal;
};

// What a row's button asked for.
struct TransferRowAction {
  struct Cancel {
    std::uint64_t id = 0;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Retry {
    std::uint64_t id = 0;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  struct Remove {
    std::uint64_t id = 0;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  // Ask the file-exists question about the transfer again.
  struct Decide {
    std::uint64_t id = 0;
    friend bool operator==(const Decide&, const Decide&) = default;
  };
  struct ShowInFolder {
    // The finished file, under the name it was written with.
    std::filesystem::path file;
    friend bool operator==(const ShowInFolder&, const ShowInFolder&) = default;
  };
  std::variant<Cancel, Retry, Remove, Decide, ShowInFolder> value;
  friend bool operator==(const TransferRowAction&, const TransferRowAction&) = default;
};

// What one frame of the panel asked for: a row's button (a later click replaces an earlier
// one), and "Clear finished".
struct TransferPanelAsked {
  std::optional<TransferRowAction> row;
  bool clear_finished = false;
  friend bool operator==(const TransferPanelAsked&, const TransferPanelAsked&) = default;
};

// The header in the current layout, one line high: the fold button flips `collapsed`; true
// when "Clear finished" was clicked.
bool draw_transfer_header(const TransferSummary& summary, bool& collapsed);

// One row, as wide as the layout and TRANSFER_ROW_HEIGHT high; `now` gives a running
// transfer's speed. A click of one of its buttons goes into `action`.
void draw_transfer_row(const Transfer& transfer, base::Clock::time_point now,
                       std::optional<TransferRowAction>& action);

// The panel's content: the header strip, and unless `collapsed` the rows in their order in a
// scroll area of the rest of the layout, of which only the rows in view are drawn.
TransferPanelAsked draw_transfer_rows(TransfersPanelState& panel,
                                      const std::vector<Transfer>& transfers,
                                      const TransferSummary& summary, base::Clock::time_point now);

// Starts Show in folder of a file on `runner` (file_dialogs/native_dialogs.h).
using ShowInFolder =
    std::function<StartedAction(const ActionRunner& runner, std::filesystem::path file)>;

// Carries out what the frame asked for on the list; Show in folder runs on `runner`.
void apply_transfer_panel_asked(TransfersPanelState& panel, TransferList& list,
                                const TransferPanelAsked& asked, const ActionRunner& runner,
                                const ShowInFolder& show_in_folder);

} // namespace quorvel::desktop
