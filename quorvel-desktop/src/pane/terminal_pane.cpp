#include "quorvel/desktop/pane/terminal_pane.h"

#include <imgui.h>

namespace quorvel::desktop {

void show_terminal_pane(TerminalPane& pane, const PaneView& view, std::vector<PaneAction>& actions) {
  (void)pane;
  (void)actions;
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(view.rect.min_x, view.rect.min_y),
                                            ImVec2(view.rect.max_x, view.rect.max_y),
                                            IM_COL32(13, 15, 20, 255));
}

} // namespace quorvel::desktop
