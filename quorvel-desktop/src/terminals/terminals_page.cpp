#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

TerminalsAsked draw_terminals(const TerminalsView&) {
  draw_page_not_in_build(TerminalsPage::PAGE);
  return {};
}

void apply_terminals_asked(TerminalsPage&, const TerminalsAsked&, PageContext&) {}

std::string close_terminals_title(std::size_t terminals) {
  return fmt::format("Close {} terminals?", terminals);
}

std::string close_terminals_text(std::span<const std::string> machines) {
  std::vector<std::string> names;
  for (const std::string& machine : machines) {
    if (std::find(names.begin(), names.end(), machine) == names.end()) {
      names.push_back(machine);
    }
  }
  std::string joined;
  for (const std::string& name : names) {
    joined += joined.empty() ? name : ", " + name;
  }
  return fmt::format("Their shells on {} and everything running in them will stop.", joined);
}

CloseTerminalsAnswer show_close_terminals_dialog(std::string_view text) {
  ImGui::Dummy(ImVec2(0, 6));
  kit::add_colored_label(text, kit::MUTED);
  ImGui::Dummy(ImVec2(0, 8));
  // Enter anywhere, a field's focus included: the question is whether to close.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  const kit::Response close =
      kit::add_filled_button(kit::NO_ICON, "Close them", kit::DANGER_BUTTON);
  ImGui::SameLine();
  const kit::Response keep =
      kit::add_filled_button(kit::NO_ICON, "Keep them", kit::SECONDARY_BUTTON);
  // Enter on a "Keep them" that holds the keyboard's focus presses it; closing the shells then
  // would do the opposite of the button the person sees chosen.
  return {.close = close.clicked || (enter && !keep.focused), .keep = keep.clicked};
}

void show_page(TerminalsPage& page, PageContext& context) {
  apply_terminals_asked(page, draw_terminals(TerminalsView{page}), context);
}

void read_page_files(TerminalsPage& page, PageContext& context) {
  page.font_size = read_terminal_font_size(context.state.folders.settings);
}

void take_command(TerminalsPage& page, command::OpenTerminal& command, PageContext& context) {
  open_terminal_tab(page, std::move(command.title), command.machine, std::move(command.run_as));
  context.shown.current = TerminalsPage::PAGE;
}

} // namespace quorvel::desktop
