#include "quorvel/desktop/pane/shell_notice.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/machine_views/failure_text.h"

#include "quorvel/base/overloaded.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour CLOSE_FILL = kit::opaque(33, 38, 50);
constexpr kit::Colour CLOSE_OUTLINE = kit::opaque(41, 47, 61);
constexpr kit::Colour CLOSE_TEXT = kit::opaque(231, 234, 240);
// The width the two buttons take together.
constexpr float NOTICE_BUTTONS_WIDTH = 180;

} // namespace

std::optional<PaneNotice> shell_notice(const ShellStatus& status, std::string_view machine_name) {
  return std::visit(
      base::Overloaded{
          [&](const shell_status::Starting&) -> std::optional<PaneNotice> {
            return PaneNotice{fmt::format("Starting a new shell on {}\u2026", machine_name), "",
                              kit::ACCENT, true};
          },
          [](const shell_status::Running&) -> std::optional<PaneNotice> { return std::nullopt; },
          [&](const shell_status::Reconnecting& reconnecting) -> std::optional<PaneNotice> {
            std::string detail =
                reconnecting.attempt <= 2
                    ? std::string("Reconnecting. What you type now is not sent.")
                    : fmt::format("Reconnecting, attempt {}. What you type now is not sent.",
                                  reconnecting.attempt);
            return PaneNotice{fmt::format("Connection to {} lost", machine_name), std::move(detail),
                              kit::AMBER, true};
          },
          [](const shell_status::Ended& ended) -> std::optional<PaneNotice> {
            std::string title = ended.exit_code.value_or(0) != 0
                                    ? fmt::format("The shell ended with code {}", *ended.exit_code)
                                    : std::string("The shell has ended");
            return PaneNotice{std::move(title), "", kit::MUTED, false};
          },
          [&](const shell_status::Failed& failed) -> std::optional<PaneNotice> {
            return PaneNotice{fmt::format("Could not open a shell on {}", machine_name),
                              explain_screen_failure(failed.message, machine_name), kit::RED,
                              false};
          },
          [&](const shell_status::Gone& gone) -> std::optional<PaneNotice> {
            return PaneNotice{fmt::format("The shell on {} is gone", machine_name),
                              explain_screen_failure(gone.message, machine_name), kit::RED, false};
          },
      },
      status);
}

void add_notice_buttons(std::string_view label, bool active, std::vector<PaneAction>& actions) {
  const kit::Response new_shell =
      kit::add_filled_button(kit::NO_ICON, label, kit::ACCENT, kit::ACCENT, kit::ON_ACCENT);
  if (new_shell.hovered) {
    const std::string_view hover = active ? OR_PRESS_ENTER : RUNS_ON_THE_SAME_MACHINE;
    ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  }
  if (new_shell.clicked) {
    actions.push_back(PaneAction::NewShell);
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, CLOSE_PANE, CLOSE_FILL, CLOSE_OUTLINE, CLOSE_TEXT)
          .clicked) {
    actions.push_back(PaneAction::CloseAndStop);
  }
}

float notice_buttons_lead(float available_width) {
  const float lead = std::max(0.0f, (available_width - NOTICE_BUTTONS_WIDTH) / 2);
  return std::round(lead * 32) / 32;
}

} // namespace quorvel::desktop
