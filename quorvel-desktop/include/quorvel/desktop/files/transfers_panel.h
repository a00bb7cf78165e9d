#pragma once
// The transfers panel along the bottom of the Files page, and the question the page asks when a
// transfer finds its target file already there ("file-exists"). The page calls both once per
// frame; the panel's content is the transfer list's own drawing (transfer_panel.h).
//
// The question asks about one transfer at a time, the first in the list that waits for an
// answer and was not dismissed. "Do the same for the other …" reaches only the other transfers
// of the asked transfer's batch, the files that one choice started: an answer never replaces
// files the person was not asked about. Closing the question without an answer dismisses it for
// every waiting transfer; each "Decide" button of the rows brings it back for its own.

#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_panel.h"
#include "quorvel/desktop/kit/app_requests.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view TRANSFERS_PANEL_ID = "transfers";
inline constexpr std::string_view TRANSFERS_COLLAPSED_ID = "transfers-collapsed";
inline constexpr float COLLAPSED_PANEL_HEIGHT = 52;
// "{}" is the folder the file is in.
inline constexpr std::string_view ALREADY_IN_FORMAT = "is already in {}.";
// "{}" is "file" or "{} files".
inline constexpr std::string_view SAME_FOR_OTHERS_FORMAT = "Do the same for the other {}";

// What the page keeps of its panel and its question.
struct TransfersPanel {
  TransfersPanelState rows;
  // The open panel's height as the person dragged it; none until then.
  std::optional<float> height;
  // The question's "Do the same" box; cleared after every answer and while nobody waits.
  bool apply_to_all = false;
  FileExistsDialog question;
};

// The heights the open panel may take in a page `available` high with `transfers` in its list.
struct PanelHeights {
  float least = 0;
  float most = 0;
  float first = 0;
  friend bool operator==(const PanelHeights&, const PanelHeights&) = default;
};
PanelHeights transfers_panel_heights(std::size_t transfers, float available);

// "file" for one, "{} files" otherwise.
std::string other_files_text(std::size_t others);

// Draws the panel for this frame at the bottom of the layout's free area and returns its height
// (0 without transfers: no panel), leaving the layout's cursor where it was so that the page
// draws its content in the rest. A failed Show in folder becomes a red toast.
float transfers_panel(TransfersPanel& panel, TransferList& list, const ActionRunner& runner,
                      const kit::PushToast& push_toast, const ShowInFolder& show_in_folder);

// Asks the question for one frame when a transfer waits on it, and hands an answer to the list.
void file_exists_dialog(TransfersPanel& panel, TransferList& list);

} // namespace quorvel::desktop
