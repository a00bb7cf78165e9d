/*
 * Draws the transfers panel at the bottom of the free area and the dialog that asks about existing
 * files. transfers_panel runs once per frame: it picks up a finished reveal action, sums the
 * transfers, settles the height, draws the rows and then applies what the user asked for in them.
 * file_exists_dialog finds the first unanswered question, shows it, and passes the choice on to
 * the list. Both keep what must last between frames in TransfersPanel.
 */
#include "quorvel/desktop/files/transfers_panel.h"

#include "quorvel/desktop/files/transfers/transfer_names.h"
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/file_widgets.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace quorvel::desktop {

namespace {

// Sizes are in ImGui units; the grip is centred on the panel's top edge, so half of it lies above.
constexpr float PANEL_PADDING = 10;
constexpr float GRIP_HEIGHT = 6;
constexpr double PROGRESS_REPAINT_SECONDS = 0.5;

// Locks and releases the transfer's mutex, so it must not be called with that mutex held; the
// answer can be out of date once it returns.
bool waits_on_question(const Transfer& transfer) {
  std::lock_guard lock(transfer.state->mu);
  return std::holds_alternative<TransferStatus::AlreadyExists>(transfer.state->state.status.value);
}

// Polled each frame. A running action is left for later; once it has ended, `reveal` is cleared so
// that a failure is shown as a toast once and not on each frame.
void take_reveal_outcome(TransfersPanelState& rows, const kit::PushToast& push_toast) {
  if (!rows.reveal) {
    return;
  }
  const ActionSlot::Outcome outcome = rows.reveal->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return;
  }
  if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    push_toast(failed->text, kit::RED, kit::FAILURE_TOAST_SECONDS);
  }
  rows.reveal.reset();
}

} // namespace

// The content height counts three rows at most. `f` is capped at 110 and `d` is at least 150, so
// least stays below most, as std::clamp needs. With 200 available, `d` is max(120, 150) = 150; a
// content height of 130 then gives 110, 150 and an opening height of 130.
PanelHeights transfers_panel_heights(std::size_t transfers, float available) {
  const float shown = static_cast<float>(std::min<std::size_t>(transfers, 3));
  const float e = TRANSFER_ROW_HEIGHT * shown + COLLAPSED_PANEL_HEIGHT;
  const float f = std::min(e, 110.0f);
  const float d = std::max(0.6f * available, 150.0f);
  const float least = std::min(f, d);
  const float most = std::max(f, d);
  return {least, most, std::clamp(e, least, most)};
}

// A single other file gets no number: 1 gives "file", 3 gives "3 files".
std::string other_files_text(std::size_t others) {
  return others == 1 ? std::string("file") : fmt::format("{} files", others);
}

// Returns the height used, 0 when there are no transfers.
float transfers_panel(TransfersPanel& panel, TransferList& list, const ActionRunner& runner,
                      const kit::PushToast& push_toast, const ShowInFolder& show_in_folder) {
  // Comes before the return for an empty list, so a failed reveal is still reported after the last
  // row has gone.
  take_reveal_outcome(panel.rows, push_toast);
  const std::vector<Transfer>& transfers = list.transfers();
  if (transfers.empty()) {
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  const TransferSummary summary = summarize_transfers(transfers, now);
  if (summary.running + summary.waiting != 0) {
    // Progress moves without input.
    kit::kit_context().requests().repaint_after(ImGui::GetTime(), PROGRESS_REPAINT_SECONDS);
  }

  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 free = ImGui::GetContentRegionAvail();
  float height = COLLAPSED_PANEL_HEIGHT;
  if (!panel.rows.collapsed) {
    const PanelHeights heights = transfers_panel_heights(transfers.size(), free.y);
    // A height set by dragging is clamped again each frame, because the free space and the number
    // of rows may have changed since.
    height = std::clamp(panel.height.value_or(heights.first), heights.least, heights.most);
  }
  const ImVec2 top(start.x, start.y + std::max(free.y - height, 0.0f));

  if (!panel.rows.collapsed) {
    // The top edge is the grip that resizes the open panel.
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y - GRIP_HEIGHT / 2));
    ImGui::InvisibleButton("transfers-grip", ImVec2(free.x, GRIP_HEIGHT));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    }
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0) {
      const PanelHeights heights = transfers_panel_heights(transfers.size(), free.y);
      // Moving the mouse up gives a negative delta and makes the panel taller: 200 - (-15) = 215.
      // The new height shows from the next frame on.
      panel.height = std::clamp(height - ImGui::GetIO().MouseDelta.y, heights.least, heights.most);
    }
  }

  ImGui::SetCursorScreenPos(top);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::PANEL));
  ImGui::PushStyleColor(ImGuiCol_Border, kit::to_imgui(kit::BORDER));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PANEL_PADDING, PANEL_PADDING));
  const std::string_view id = panel.rows.collapsed ? TRANSFERS_COLLAPSED_ID : TRANSFERS_PANEL_ID;
  TransferPanelAsked asked;
  if (ImGui::BeginChild(std::string(id).c_str(), ImVec2(free.x, height), true,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    asked = draw_transfer_rows(panel.rows, transfers, summary, now);
  }
  // ImGui wants EndChild whatever BeginChild returned, and the pops must match the two colours and
  // two variables pushed above.
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  ImGui::SetCursorScreenPos(start);

  // Applied after drawing, because `transfers` refers to the list's own vector and must not change
  // while the rows are drawn from it.
  apply_transfer_panel_asked(panel.rows, list, asked, runner, show_in_folder);
  return height;
}

// Shows one question at a time. A transfer whose question was dismissed is not asked about again
// here, though it still counts as waiting.
void file_exists_dialog(TransfersPanel& panel, TransferList& list) {
  const Transfer* asked = nullptr;
  std::vector<std::uint64_t> waiting;
  for (const Transfer& transfer : list.transfers()) {
    if (!waits_on_question(transfer)) {
      continue;
    }
    waiting.push_back(transfer.id);
    if (asked == nullptr && !transfer.question_dismissed) {
      asked = &transfer;
    }
  }
  if (asked == nullptr) {
    panel.apply_to_all = false;
    return;
  }

  std::size_t others = 0;
  for (const Transfer& transfer : list.transfers()) {
    // Dismissed questions of the same batch are counted too; other batches are not.
    if (transfer.id != asked->id && transfer.batch == asked->batch && waits_on_question(transfer)) {
      ++others;
    }
  }
  std::uint32_t number = 1;
  {
    std::lock_guard lock(asked->state->mu);
    // The same number the attempt used, so the dialog shows the name that was found taken and not
    // the file's first name.
    number = asked->state->state.keep_both_number;
  }
  const std::string name = numbered_file_name(asked->name, number);
  const std::string destination =
      std::visit(base::Overloaded{
                     [](const TransferDirection::Download& download) {
                       return kit::display_path_short(download.local_folder);
                     },
                     [&](const TransferDirection::Upload& upload) {
                       return fmt::format("{} on {}", upload.remote_folder, asked->machine_name);
                     },
                 },
                 asked->direction.value);

  // The id is copied, since answering may change the list that `asked` points into.
  const std::uint64_t asked_id = asked->id;
  panel.question.file = asked_id;
  // Clears a choice left from before, so that only a click in this frame counts.
  panel.question.choice.reset();
  const bool open = show_file_exists_dialog(panel.question, [&] {
    const kit::TextSection section{name, {kit::semibold_font(), 14}, kit::TEXT};
    kit::add_laid_out_label(kit::layout_sections({&section, 1}, ImGui::GetContentRegionAvail().x));
    kit::add_muted_label(fmt::format(fmt::runtime(ALREADY_IN_FORMAT), destination));
    if (others > 0) {
      kit::add_check_box(
          fmt::format(fmt::runtime(SAME_FOR_OTHERS_FORMAT), other_files_text(others)),
          panel.apply_to_all);
    }
  });
  // Looked at before `open`, so a choice that also closes the dialog is not taken for a dismissal.
  // The tick counts only with other files present, as the box is not drawn without them.
  if (panel.question.choice) {
    answer_existing_file(list, asked_id, *panel.question.choice, others > 0 && panel.apply_to_all);
    panel.question.choice.reset();
    panel.apply_to_all = false;
    return;
  }
  // Closing without a choice dismisses all waiting questions, in other batches too; otherwise the
  // next one would open at once.
  if (!open) {
    for (const std::uint64_t id : waiting) {
      if (Transfer* transfer = list.find(id)) {
        transfer->question_dismissed = true;
      }
    }
  }
}

} // namespace quorvel::desktop
