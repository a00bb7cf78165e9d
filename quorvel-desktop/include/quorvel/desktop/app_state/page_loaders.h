#pragma once
// What a page's loaders read from the app's state each frame: the session and node they follow,
// and where they fetch and how they ask for frames.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/loaders/loader.h"

#include <chrono>
#include <cstdint>

namespace quorvel::desktop {

// The session's state and node at GUI frame `frame`, seen at `now`.
LoaderView page_loader_view(const AppState& state, std::uint64_t frame,
                            std::chrono::steady_clock::time_point now);

// The app's runtime and node, its repaint after a fetch, and the kit's frame after a delay.
LoaderRuntime page_loader_runtime(const AppState& state);

} // namespace quorvel::desktop
