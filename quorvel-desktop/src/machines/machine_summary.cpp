/*
 * Draws the short block that describes a machine: its name with a copy button, muted lines of
 * facts, and a label when it is the computer in use. The lines are built afresh on every draw by a
 * function that touches no ImGui state, so the wording can be changed apart from the layout.
 */
#include "quorvel/desktop/machines/machine_summary.h"

#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"
#include "quorvel/desktop/page_parts/device_lines.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

namespace quorvel::desktop {

namespace {

constexpr float SUMMARY_SPACING = 3;
constexpr float COPY_BUTTON_ROOM = 36;

} // namespace

// With exactly one device the result runs description, system, version, then tags if there are
// some. With none or several, the first and last drop out, as they would speak for a single
// device, and the two lines from `shown` remain.
std::vector<std::string> machine_summary_lines(std::span<const proto::Device> devices,
                                               const proto::Device& shown, std::uint64_t now_ms) {
  std::vector<std::string> lines;
  const bool one_device = devices.size() == 1;
  if (one_device) {
    lines.push_back(device_description(devices.front(), now_ms));
  }
  lines.push_back(fmt::format("{} {}", os_word(shown.info.os), shown.info.arch));
  lines.push_back(fmt::format("Quorvel {}", shown.info.version));
  if (one_device && !devices.front().tags.empty()) {
    lines.push_back(fmt::format("Tags: {}", fmt::join(devices.front().tags, ", ")));
  }
  return lines;
}

void draw_machine_summary(std::string_view name, std::span<const proto::Device> devices,
                          const proto::Device& shown, bool is_here, std::uint64_t now_ms) {
  // This narrows just the vertical gap. The pop at the end must match it, so a return in between
  // would leave the style stack unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, SUMMARY_SPACING));
  // The name comes from the machine: laid out as text on one line, cut with "…" beside the
  // copy button.
  const kit::LaidOutText title =
      kit::layout_elided_text(name, kit::BODY_SEMIBOLD_FONT, kit::TEXT,
                              ImGui::GetContentRegionAvail().x - COPY_BUTTON_ROOM);
  kit::paint_text(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), title);
  // Painting to the draw list moves no cursor; the dummy claims the title's room, so that SameLine
  // puts the copy button beside it.
  ImGui::Dummy(title.size);
  ImGui::SameLine();
  kit::add_copy_button(name, THE_NAME);
  for (const std::string& line : machine_summary_lines(devices, shown, now_ms)) {
    kit::add_muted_text(line);
  }
  if (is_here) {
    kit::add_colored_label(THIS_IS_YOUR_DEVICE, kit::ACCENT);
  }
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop
