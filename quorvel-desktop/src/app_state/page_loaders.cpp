#include "quorvel/desktop/app_state/page_loaders.h"

#include "quorvel/desktop/kit/kit_context.h"

#include <imgui.h>

namespace quorvel::desktop {

LoaderView page_loader_view(const AppState& state, std::uint64_t frame,
                            std::chrono::steady_clock::time_point now) {
  return loader_view(state.session,
                     state.node ? static_cast<const void*>(state.node.get()) : nullptr, frame, now);
}

LoaderRuntime page_loader_runtime(const AppState& state) {
  return LoaderRuntime{state.runtime, state.node, state.repaint,
                       [](std::chrono::steady_clock::duration delay) {
                         kit::kit_context().requests().repaint_after(
                             ImGui::GetTime(), std::chrono::duration<double>(delay).count());
                       }};
}

} // namespace quorvel::desktop
