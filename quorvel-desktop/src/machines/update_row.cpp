/*
 * Builds the title, version line and progress of one row in a list of updates, and draws them with
 * ImGui as one group. The text functions turn an UpdateRowInfo into plain values and keep no
 * state, so show_update_row_text only lays out what they return. Progress rests on the reported
 * status and, for a restart, also on the set of names in asked.
 */
#include "quorvel/desktop/machines/update_row.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/value_label.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <vector>

namespace quorvel::desktop {

std::string update_row_title(const UpdateRowInfo& row) {
  return row.this_app ? fmt::format(fmt::runtime(THIS_APP_NAME), row.name) : row.name;
}

// With an os word and a third part the first argument reads like "app · word · third"; empty parts
// are dropped before joining, so no separator is left hanging. The format string is checked only
// at run time and must accept three arguments: parts, version and newest.
std::string update_row_versions(const UpdateRowInfo& row) {
  std::vector<std::string> parts{row.is_app ? "app" : "machine"};
  if (std::string system = os_word(row.os); !system.empty()) {
    parts.push_back(std::move(system));
  }
  if (row.third && !row.third->empty()) {
    parts.push_back(*row.third);
  }
  return fmt::format(fmt::runtime(UPDATE_ROW_VERSIONS), fmt::join(parts, " \u00b7 "), row.version,
                     row.newest ? *row.newest : std::string(NEWEST_UNKNOWN));
}

std::optional<UpdateRowProgress> update_row_progress(const UpdateRowInfo& row,
                                                     const std::set<std::string>& asked) {
  switch (row.status) {
  case UPDATE_LOOKING:
    return UpdateRowProgress{std::string(LOOKING_FOR_NEW_VERSION), std::nullopt};
  // A percent of 45 gives the fraction 0.45. This is the one step that fills the fraction, which
  // decides how the row is drawn.
  case UPDATE_DOWNLOADING:
    return UpdateRowProgress{fmt::format(fmt::runtime(DOWNLOADING_PERCENT), row.percent),
                             row.percent / 100.0f};
  case UPDATE_INSTALLING:
    return UpdateRowProgress{std::string(INSTALLING), std::nullopt};
  // A restart is shown only when it was expected and asked holds this row's name; otherwise the
  // row has no progress.
  case UPDATE_RESTARTING:
    if (row.restart_expected && asked.contains(row.name)) {
      return UpdateRowProgress{std::string(RESTARTING_WITH_NEW_VERSION), std::nullopt};
    }
    return std::nullopt;
  default:
    // Devices of later versions may report steps this app does not know: no progress then.
    return std::nullopt;
  }
}

void show_update_row_text(const UpdateRowInfo& row, float width, std::string_view note,
                          const std::set<std::string>& asked) {
  // A negative width would put the wrap position left of the cursor, so it is raised to zero.
  width = std::max(width, 0.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  ImGui::PushID("update-row");
  ImGui::PushID(0);
  kit::add_elided_label(update_row_title(row), width, kit::BODY_SEMIBOLD_FONT, kit::TEXT);
  ImGui::PopID();
  ImGui::PushID(1);
  kit::add_elided_label(update_row_versions(row), width, kit::BODY_FONT, kit::MUTED);
  ImGui::PopID();
  if (!note.empty()) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    kit::add_muted_text(note);
    ImGui::PopTextWrapPos();
  }
  if (const std::optional<UpdateRowProgress> progress = update_row_progress(row, asked)) {
    ImGui::Dummy(ImVec2(0, 3));
    if (progress->fraction) {
      kit::show_update_progress_line(kit::UpdateProgress{.device = row.name,
                                                         .status = progress->text,
                                                         .fraction = progress->fraction},
                                     width);
    } else {
      // Without a fraction the line is its words alone: a sweeping bar would claim a download.
      kit::add_elided_label(progress->text, width, kit::BODY_FONT, kit::TEXT);
    }
  }
  ImGui::PopID();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

} // namespace quorvel::desktop
