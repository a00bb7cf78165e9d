/*
 * Draws buttons, choices and a menu entry in a headless ImGui window and checks their look,
 * clicks, widths and hover text while disabled and while enabled. Every test builds a page
 * function that captures its flags by reference, so changing a flag between two frames changes
 * what the next frame draws. The page also stores the controls' responses, which tell where to
 * click or hover; a frame must therefore run before any input is aimed at a control.
 */
#include "quorvel/desktop/kit/enabled_buttons.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// A point 8 right of and 8 below the control's top left corner, so a control starting at 100,50 is
// hit at 108,58.
ImVec2 inside(const Response& response) {
  return {response.min.x + 8, response.min.y + 8};
}

// Space held over a frame and let go, on the control holding the keyboard focus; whether it
// reported a click meanwhile.
bool press_space_on(HeadlessUi& ui, const std::function<void()>& page, const Response& control,
                    const bool& clicked) {
  ImGuiContext& g = *ui.context();
  bool seen = false;
  // clicked may be rewritten in every frame, so seen gathers it over one frame with the key down
  // and two with it up.
  for (bool down : {true, false, false}) {
    g.NavId = control.id;
    // The window exists only once a frame has drawn it, so a frame of the page must come before
    // this call.
    g.NavWindow = ImGui::FindWindowByName("page");
    g.NavDisableHighlight = false;
    ui.press_key(ImGuiKey_Space, down);
    ui.frame(page);
    seen = seen || clicked;
  }
  return seen;
}

TEST(EnabledButtons, ADisabledControlShowsTheDisabledLookTakesNoClickOrKeyAndReactsOnceEnabled) {
  // Each control as its caller sees it: the response, and the click as the caller records it.
  struct Case {
    const char* name;
    std::string label;
    // The label's colour while disabled and while enabled.
    Colour disabled_text;
    Colour enabled_text;
    std::function<Response(bool enabled, bool& clicked)> draw;
  };
  const Colour disabled_button = shade(MUTED, DISABLED_LABEL);
  const Case cases[] = {
      {"filled with icon", "Add rule", disabled_button, ON_ACCENT,
       [](bool enabled, bool& clicked) {
         const Response r = add_enabled_button(enabled, IconKind::Plus, "Add rule", PRIMARY_BUTTON);
         clicked = r.clicked;
         return r;
       }},
      {"choice", "Yes, make the change", disabled_button, ON_ACCENT,
       [](bool enabled, bool& clicked) {
         const Response r = add_enabled_choice_button(enabled, "Yes, make the change", false);
         clicked = r.clicked;
         return r;
       }},
      {"dangerous choice", "Leave", disabled_button, RED,
       [](bool enabled, bool& clicked) {
         const Response r = add_enabled_choice_button(enabled, "Leave", true);
         clicked = r.clicked;
         return r;
       }},
      {"confirmation", "Make admin", disabled_button, ON_ACCENT,
       [](bool enabled, bool& clicked) {
         add_confirmation_button(enabled, "Make admin", false, clicked);
         // The id and the rectangle are those of ImGui's last item, so they are read straight
         // after the button, before the page adds the next one.
         return Response{.id = ImGui::GetItemID(),
                         .min = ImGui::GetItemRectMin(),
                         .max = ImGui::GetItemRectMax()};
       }},
      {"save report", "Save report…", disabled_button, ON_ACCENT,
       [](bool enabled, bool& clicked) {
         // The caller's flag stays set until the caller takes it.
         clicked = false;
         add_save_report_button(enabled, clicked);
         return Response{.id = ImGui::GetItemID(),
                         .min = ImGui::GetItemRectMin(),
                         .max = ImGui::GetItemRectMax()};
       }},
      {"menu entry", "Remove device", shade(MUTED, HALF), RED,
       [](bool enabled, bool& clicked) {
         const Response r = add_enabled_menu_item(enabled, IconKind::Trash, "Remove device", RED);
         clicked = r.clicked;
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh UI per case keeps the focus, hover and active item of one control from reaching the
    // next.
    HeadlessUi ui;
    bool enabled = false;
    bool clicked = false;
    Response control;
    Response next;
    auto page = [&] {
      control = c.draw(enabled, clicked);
      // Stands after the control, so its min.y moves if the control changes its height on being
      // enabled.
      next = add_filled_button(NO_ICON, "Next", SECONDARY_BUTTON);
    };
    ui.frame(page);
    const Response disabled_place = control;
    const Response next_place = next;
    auto label = ui.find_text(c.label);
    ASSERT_TRUE(label);
    EXPECT_EQ(to_string(label->colour), to_string(c.disabled_text));
    ui.click(inside(control), page);
    EXPECT_FALSE(clicked);
    EXPECT_FALSE(press_space_on(ui, page, control, clicked));

    // Enabled in a later frame, nothing else changed: the same control in the same place reacts.
    enabled = true;
    // The pointer leaves the control first, so that no hover takes part in the comparison of place
    // and colour.
    ui.move_mouse({-100, -100});
    ui.frame(page);
    EXPECT_EQ(control.id, disabled_place.id);
    EXPECT_FLOAT_EQ(control.min.x, disabled_place.min.x);
    EXPECT_FLOAT_EQ(control.max.x, disabled_place.max.x);
    EXPECT_FLOAT_EQ(next.min.y, next_place.min.y);
    EXPECT_EQ(to_string(ui.find_text(c.label)->colour), to_string(c.enabled_text));
    ui.click(inside(control), page);
    EXPECT_TRUE(clicked);
    // Without new input the click is gone a frame later, so the click seen next can come only from
    // the space key.
    ui.frame(page);
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(press_space_on(ui, page, control, clicked));
  }
}

TEST(EnabledButtons, TheSaveFlagStaysSetAndTheConfirmationIsWrittenEveryFrame) {
  HeadlessUi ui;
  bool save_asked = false;
  bool confirmed = true; // a stale value from before
  Response save;
  auto page = [&] {
    add_save_report_button(true, save_asked);
    // Read before the confirmation is added, as that becomes the last item.
    save = {.min = ImGui::GetItemRectMin(), .max = ImGui::GetItemRectMax()};
    add_confirmation_button(true, "Remove", true, confirmed);
  };
  ui.frame(page);
  EXPECT_FALSE(save_asked);
  // No click happened, yet the stale true has become false: the confirmation assigns its flag,
  // while the save button only raises its own.
  EXPECT_FALSE(confirmed);
  ui.click(inside(save), page);
  EXPECT_TRUE(save_asked);
  ui.frame(page);
  EXPECT_TRUE(save_asked);
}

TEST(EnabledButtons, TheWidthFollowsTheIconAndTheLabelOfEachFrame) {
  HeadlessUi ui;
  bool dangerous = false;
  std::string label = "Find ports";
  Response with_icon;
  Response without_icon;
  bool ignored = false;
  Response confirmation;
  auto page = [&] {
    // Both buttons carry the same label, so the pushed ids keep their ImGui ids apart.
    ImGui::PushID("icon");
    with_icon = add_enabled_button(true, IconKind::Refresh, label, SECONDARY_BUTTON);
    ImGui::PopID();
    ImGui::PushID("none");
    without_icon = add_enabled_button(true, NO_ICON, label, SECONDARY_BUTTON);
    ImGui::PopID();
    add_confirmation_button(true, "Remove rule", dangerous, ignored);
    confirmation = {.min = ImGui::GetItemRectMin(), .max = ImGui::GetItemRectMax()};
  };
  const auto width = [](const Response& r) {
    return r.max.x - r.min.x;
  };
  // One UI serves both labels, so a width kept from the first text would fail in the second pass.
  for (const std::string text : {"Find ports", "Looking…"}) {
    SCOPED_TRACE(text);
    label = text;
    ui.frame(page);
    // A label 70 wide gives 96 without an icon and 118 with one.
    EXPECT_FLOAT_EQ(width(without_icon), measure_text(text, BUTTON_FONT).x + 26);
    EXPECT_FLOAT_EQ(width(with_icon) - width(without_icon), 22);
  }

  // The confirmation shows the bin, painted in its text colour left of its label, only when it
  // is dangerous.
  const auto icon_left_of_label = [&](Colour text_colour) {
    const auto drawn = ui.find_text("Remove rule");
    EXPECT_TRUE(drawn);
    for (const ImDrawVert& v : ui.vertices_in(text_colour)) {
      // Only vertices between the button's left edge and its label count, and the bound on y
      // leaves out the buttons above.
      if (v.pos.x >= confirmation.min.x && v.pos.x < drawn->min.x &&
          v.pos.y >= confirmation.min.y) {
        return true;
      }
    }
    return false;
  };
  ui.frame(page);
  const float plain = width(confirmation);
  EXPECT_FALSE(icon_left_of_label(ON_ACCENT));
  dangerous = true;
  ui.frame(page);
  EXPECT_FLOAT_EQ(width(confirmation) - plain, 22);
  EXPECT_TRUE(icon_left_of_label(RED));
}

TEST(EnabledButtons, TheReasonShowsOnHoverOfADisabledButtonOnly) {
  HeadlessUi ui;
  bool enabled = false;
  Response button;
  auto page = [&] {
    button = add_enabled_button(enabled, NO_ICON, "Create invite", PRIMARY_BUTTON,
                                "Creating the invite");
  };
  ui.move_mouse({-100, -100});
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Creating the invite"));
  ui.move_mouse(inside(button));
  // Two frames, because ImGui may hide a new tooltip window for its first frame while it finds its
  // size.
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Creating the invite"));
  enabled = true;
  ui.frame(page);
  ui.frame(page);
  // The pointer is still on the button, so the missing reason is due to enabled and not to a lost
  // hover.
  EXPECT_TRUE(button.hovered);
  EXPECT_FALSE(ui.find_text("Creating the invite"));
}

} // namespace
} // namespace quorvel::desktop::kit
