/*
 * Draws a person's role as a pill with an explanatory tooltip, then moves the cursor on to a fixed
 * column.
 */
#include "quorvel/desktop/people/role_badge.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

namespace quorvel::desktop {

void show_role_badge(const proto::User& person) {
  const bool admin = person.role == proto::MemberRole::Admin;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const kit::Response badge =
      kit::add_pill_badge(admin ? "Admin" : "Member", admin ? kit::ACCENT : kit::MUTED);
  if (badge.hovered) {
    ImGui::SetTooltip("%s", (admin ? ADMIN_ROLE_TEXT : MEMBER_ROLE_TEXT).data());
  }
  // The column keeps its width whatever the badge's own.
  ImGui::SameLine(0, 0);
  ImGui::SetCursorScreenPos(ImVec2(start.x + ROLE_BADGE_COLUMN, start.y));
  // ImGui expects an item after the cursor is moved by hand, so that the window's extent takes in
  // the new position.
  ImGui::Dummy(ImVec2(0, 0));
}

} // namespace quorvel::desktop
