#pragma once
// The Terminals page drawn whole in a headless frame, 1220 points wide so that its tabs have
// 1000 points, on a session whose machines the test sets; every shell the page starts is kept
// so that the test can set its status.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/keyboard_events.h"
#include "quorvel/desktop/pane/pane_ids.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {

inline proto::Device online_shell_machine(std::string name) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.online = true;
  device.access = "shell";
  return device;
}

struct TerminalPageUi {
  static constexpr float WIDTH = 1220;
  static constexpr float HEIGHT = 700;
  testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  AppState state{.here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  PageChoice shown;
  std::vector<Host> saved;
  TerminalsPage page;
  const crypto::EndpointId build = mesh::DeviceKey::generate()->id();
  // Run in the page's window after the page, as the page's keys are.
  std::function<void()> after_page;
  std::function<void()> draw = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    PageContext context{state, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page, context);
    if (after_page) {
      after_page();
    }
    ImGui::EndChild();
  };

  TerminalPageUi() { ui.use_app_style(); }

  void frames(int count = 2) {
    for (int i = 0; i < count; ++i) {
      ui.frame(draw);
    }
  }
  void open(std::string name = "build", std::optional<std::string> account = std::nullopt) {
    open_terminal_tab(page, std::move(name), build, std::move(account));
  }
  TerminalTab& tab(std::size_t index = 0) { return page.tabs.at(index); }
  // Whether the current tab's current pane holds the keyboard after the last frame.
  bool current_pane_has_keyboard() {
    ImGui::SetCurrentContext(ui.context());
    return page.active < page.tabs.size() &&
           kit::keyboard_focus() == pane_widget_id(page.tabs[page.active].current);
  }
  static void set_status(TerminalPane& pane, ShellStatus status) {
    pane.terminal.handle().shared->set_status(std::move(status));
  }
  void click(ImVec2 at, int button = 0) {
    ui.move_mouse(ImVec2(at.x - 2, at.y));
    ui.frame(draw);
    ui.click(at, draw, button);
  }
  void tap(ImGuiKey_ key) { ui.tap_key(key, draw); }
  void type(std::string_view text) {
    ImGui::SetCurrentContext(ui.context());
    for (const char c : text) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    frames(1);
  }
  // The middle of the first painted text that equals `text`.
  ImVec2 middle_of(const std::string& text) {
    const auto found = ui.find_text(text);
    EXPECT_TRUE(found) << text;
    return found ? ImVec2((found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2)
                 : ImVec2();
  }
};

} // namespace quorvel::desktop
