/*
 * Draws one-line statements with a round marker in front, amber for a warning and green for a good
 * state. The public functions choose the kind and the sentence and leave the drawing to one shared
 * helper. The recovery code line also puts a text button on the same line and returns whether it
 * was clicked in this frame.
 */
#include "quorvel/desktop/people/signed_rules_lines.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <cstdint>

namespace quorvel::desktop {
namespace {

enum class MarkerKind : std::uint8_t { Warning, Good };

// The dot's dark halo, premultiplied like every colour of the palette.
constexpr kit::Colour GOOD_HALO{17, 30, 20, 36};

void show_status_marker_line(MarkerKind kind, std::string_view sentence) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Shapes of the draw list take no room in the layout, so the dummy reserves the marker's square;
  // without it the sentence would start on top of the marker.
  ImGui::Dummy(ImVec2(STATUS_MARKER_SIDE, STATUS_MARKER_SIDE));
  const ImVec2 centre(at.x + STATUS_MARKER_SIDE / 2, at.y + STATUS_MARKER_SIDE / 2);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  switch (kind) {
  case MarkerKind::Warning:
    painter.AddCircle(centre, 5, kit::to_imgui(kit::AMBER), 0, 1.2f);
    painter.AddCircleFilled(centre, 2.5f, kit::to_imgui(kit::AMBER));
    break;
  case MarkerKind::Good:
    painter.AddCircleFilled(centre, 5.5f, kit::to_imgui(GOOD_HALO));
    painter.AddCircleFilled(centre, 3.5f, kit::to_imgui(kit::GREEN));
    break;
  }
  ImGui::SameLine();
  // Passing both ends lets the view go without a terminating null.
  ImGui::TextUnformatted(sentence.data(), sentence.data() + sentence.size());
}

} // namespace

void show_server_decides_line() {
  show_status_marker_line(MarkerKind::Warning, SERVER_DECIDES);
}

void show_admins_decide_line() {
  show_status_marker_line(MarkerKind::Good, ADMINS_DECIDE);
}

void show_signatures_classic_line() {
  show_status_marker_line(MarkerKind::Warning, SIGNATURES_CLASSIC);
}

void show_signatures_pq_line() {
  show_status_marker_line(MarkerKind::Good, SIGNATURES_POST_QUANTUM);
}

bool show_recovery_code_classic_line() {
  show_status_marker_line(MarkerKind::Warning, RECOVERY_CODE_CLASSIC);
  ImGui::SameLine();
  return kit::add_accent_text_button(TYPE_IT_ONCE).clicked;
}

} // namespace quorvel::desktop
