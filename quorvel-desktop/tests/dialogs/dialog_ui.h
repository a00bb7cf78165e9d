#pragma once
// A headless window with the app's style in which a dialog is shown every frame, with the
// person's clicks and keys on the dialog's buttons found by their labels.

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::desktop::dialogs_test {

struct DialogUi {
  testing::HeadlessUi ui{ImVec2(1000, 700)};
  std::function<void()> page;

  explicit DialogUi(std::function<void()> draw) : page(std::move(draw)) {
    kit::apply_app_style(ImGui::GetStyle());
    // The page under the dialog has no outline of its own: the only one of BORDER is the card's.
    ImGui::GetStyle().WindowBorderSize = 0;
    // Outlines without fringes, so that the card measures its own width.
    ImGui::GetStyle().AntiAliasedLines = false;
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    ImGui::GetStyle().AntiAliasedFill = false;
    // The dialog appears over a few frames.
    ui.frame(page);
    ui.frame(page);
    ui.frame(page);
  }
  void frame() { ui.frame(page); }
  // The width of the card's content, between its margins.
  float dialog_width() const {
    const auto card = ui.bounds_of(kit::MODAL_CARD_STROKE);
    return card ? card->max.x - card->min.x - 2 * kit::MODAL_MARGIN : 0;
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  std::optional<kit::Colour> colour_of(const std::string& text) const {
    const auto drawn = ui.find_text(text);
    return drawn ? std::optional(drawn->colour) : std::nullopt;
  }
  ImVec2 centre_of(const std::string& text) const {
    const auto drawn = ui.find_text(text);
    EXPECT_TRUE(drawn) << text << " is not shown";
    if (!drawn) {
      return ImVec2(-100, -100);
    }
    return ImVec2((drawn->min.x + drawn->max.x) / 2, (drawn->min.y + drawn->max.y) / 2);
  }
  // Presses and releases the pointer on the label; `during` runs right after the frame of the
  // release, in which the button reports its click.
  void click(const std::string& text, const std::function<void()>& during = {}) {
    ui.move_mouse(centre_of(text));
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    ui.press_mouse(false);
    ui.frame(page);
    if (during) {
      during();
    }
  }
  void hover(const std::string& text) {
    ui.move_mouse(centre_of(text));
    // Tooltips wait a moment before they show.
    ui.frame(page);
    ui.frame(page, 1.0);
    ui.frame(page);
  }
  // A click on the dimmed window beside the dialog.
  void click_beside(const std::function<void()>& during = {}) {
    ui.move_mouse(ImVec2(15, 15));
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    if (during) {
      during();
    }
    ui.press_mouse(false);
    ui.frame(page);
    // A dialog kept open is laid out unseen again before it shows.
    ui.frame(page);
  }
  void key(ImGuiKey_ key, const std::function<void()>& during = {}) {
    ui.press_key(key, true);
    ui.frame(page);
    if (during) {
      during();
    }
    ui.press_key(key, false);
    ui.frame(page);
    ui.frame(page);
  }
};

} // namespace quorvel::desktop::dialogs_test
