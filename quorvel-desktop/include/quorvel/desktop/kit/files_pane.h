#pragma once
// What the Files page's entries pane shows each frame: the loading view while the first listing
// is on its way, a notice when the folder cannot be listed, the empty-folder view, or the list
// as a virtualised scroll area of 32-point rows. The views, the heading row, the rows and the
// menu are the Files page's; the pane chooses between them, keeps the selection and the scroll
// requests, and sets the list up.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/response.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvel::desktop::kit {

inline constexpr float FILE_ROW_HEIGHT = 32.0f;
inline constexpr float LOADING_LIST_OPACITY = 0.45f;

struct ListingNotice {
  std::uint8_t kind = 0;
};

// The icon of a notice by its kind.
IconKind listing_notice_icon(std::uint8_t kind);

struct SelectionSummary {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t folders = 0;
  friend bool operator==(const SelectionSummary&, const SelectionSummary&) = default;
};

// The part of the Files page's listing state that the pane reads and writes.
struct FilesListing {
  std::optional<ListingNotice> notice;
  bool waiting = false;               // the first listing is still loading
  bool loading = false;               // a newer listing loads while the old one is shown
  std::optional<double> load_started; // ImGui's time when the load began
  std::size_t entry_count = 0;
  std::vector<bool> selected;
  SelectionSummary summary;
  std::optional<std::size_t> current;
  bool scroll_to_current = false;
  bool scroll_to_top = false;
  bool hide_admin_offer = false;
};

struct FilesMachineView {
  bool online = false;
  bool may_write = false;
  bool offers_admin = false;
};

// The Files page's drawing.
struct FilesPaneViews {
  std::function<void(const ListingNotice&, IconKind, bool offer_admin, bool load_known)> notice;
  std::function<void(double seconds)> loading;
  std::function<void()> column_header;
  std::function<void()> empty_folder;
  std::function<void(bool enabled)> context_menu;
  // Rows first to last (exclusive), each FILE_ROW_HEIGHT high.
  std::function<void(std::size_t first, std::size_t last, bool loading)> rows;
};

// `background` is the response of the pane outside the rows.
void show_files_entries_pane(FilesListing& listing, const FilesMachineView& machine,
                             const Response& background, const FilesPaneViews& views);

} // namespace quorvel::desktop::kit
