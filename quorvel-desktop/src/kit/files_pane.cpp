/*
 * Decides what the entries pane of a folder listing shows and calls the matching view callback. A
 * notice comes before the waiting state, and both come before the list, which stops after its
 * header when the folder is empty. The listing also carries selection and one-time scroll
 * requests, which are changed here.
 */
#include "quorvel/desktop/kit/files_pane.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop::kit {

// Only the remainder counts: 13 leaves 5 and gives Search, while remainders 0 to 4 give Shield.
IconKind listing_notice_icon(std::uint8_t kind) {
  switch (kind % 8) {
  case 5:
    return IconKind::Search;
  case 6:
    return IconKind::Machine;
  case 7:
    return IconKind::Files;
  default:
    return IconKind::Shield;
  }
}

void show_files_entries_pane(FilesListing& listing, const FilesMachineView& machine,
                             const Response& background, const FilesPaneViews& views) {
  // Rows must touch, because the scroll offset and the clipper count in whole FILE_ROW_HEIGHT
  // steps. Each return below pops this first.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  const double since_start =
      listing.load_started ? std::max(ImGui::GetTime() - *listing.load_started, 0.0) : 0.0;
  if (listing.notice) {
    if (listing.loading) {
      views.loading(since_start);
    } else {
      views.notice(*listing.notice, listing_notice_icon(listing.notice->kind),
                   machine.offers_admin && !listing.hide_admin_offer,
                   listing.load_started.has_value());
    }
    ImGui::PopStyleVar();
    return;
  }
  if (listing.waiting) {
    views.loading(since_start);
    ImGui::PopStyleVar();
    return;
  }
  if ((background.clicked || background.secondary_clicked) && !listing.loading) {
    std::fill(listing.selected.begin(), listing.selected.end(), false);
    listing.summary = {};
  }
  views.context_menu(machine.online && machine.may_write && !listing.loading);
  views.column_header();
  if (listing.entry_count == 0) {
    views.empty_folder();
    ImGui::PopStyleVar();
    return;
  }
  if (listing.loading) {
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * LOADING_LIST_OPACITY);
  }
  ImGui::BeginChild("entries", ImVec2(0, 0), false);
  // Reading the request also clears it; otherwise the list would jump back in every frame.
  if (std::exchange(listing.scroll_to_top, false)) {
    ImGui::SetScrollY(0);
  }
  if (std::exchange(listing.scroll_to_current, false) && listing.current &&
      *listing.current < listing.entry_count) {
    // Runs after the jump to the top, so the current entry wins if both were requested.
    ImGui::SetScrollY(static_cast<float>(*listing.current) * FILE_ROW_HEIGHT);
  }
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(listing.entry_count), FILE_ROW_HEIGHT);
  while (clipper.Step()) {
    views.rows(static_cast<std::size_t>(clipper.DisplayStart),
               static_cast<std::size_t>(clipper.DisplayEnd), listing.loading);
  }
  ImGui::EndChild();
  if (listing.loading) {
    ImGui::PopStyleVar();
  }
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop::kit
