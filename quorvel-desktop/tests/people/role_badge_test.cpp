/*
 * Draws an admin and a member as two rows in a headless window, then checks the badge colours, the
 * alignment of what follows them, and the explanation that appears while the mouse is over the
 * admin badge.
 */
#include "quorvel/desktop/people/role_badge.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(RoleBadge, TealAdminGreyMemberInOneColumnWithWhatTheyMayDoOnHover) {
  testing::HeadlessUi ui;
  proto::User admin;
  admin.role = proto::MemberRole::Admin;
  // The role is left at its default, so the test also relies on a new user being a plain member.
  proto::User member;
  const auto page = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("people");
    for (const proto::User* person : {&admin, &member}) {
      // Both rows use the same labels; the person's address keeps their ImGui ids apart.
      ImGui::PushID(person);
      ImGui::TextUnformatted("name");
      ImGui::SameLine();
      show_role_badge(*person);
      ImGui::SameLine();
      ImGui::TextUnformatted("after");
      ImGui::PopID();
    }
    ImGui::End();
  };
  ui.frame(page);
  const auto admin_text = ui.find_text("Admin");
  const auto member_text = ui.find_text("Member");
  ASSERT_TRUE(admin_text && member_text);
  EXPECT_EQ(kit::to_string(admin_text->colour), kit::to_string(kit::ACCENT));
  EXPECT_EQ(kit::to_string(member_text->colour), kit::to_string(kit::MUTED));
  // Whatever the badge's width, what follows starts at the same place in both rows.
  const auto after = ui.find_texts("after");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FLOAT_EQ(after[0].min.x, after[1].min.x);

  ui.move_mouse(ImVec2((admin_text->min.x + admin_text->max.x) / 2,
                       (admin_text->min.y + admin_text->max.y) / 2));
  // ImGui keeps a new auto-sized window hidden for its first frame while measuring it, so hover
  // text in one can be found from the second frame on.
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text(std::string(ADMIN_ROLE_TEXT)));
  // Moves 40 points past the badge's text, off the badge, where the explanation must disappear
  // again.
  ui.move_mouse(ImVec2(admin_text->max.x + 40, admin_text->min.y));
  ui.frame(page);
  ui.frame(page);
  EXPECT_FALSE(ui.find_text(std::string(ADMIN_ROLE_TEXT)));
}

} // namespace
} // namespace quorvel::desktop
