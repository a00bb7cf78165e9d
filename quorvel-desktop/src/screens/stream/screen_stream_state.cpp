/*
 * The view's side of the shared ScreenStreamState: each call takes a value out under the lock and
 * leaves none behind, so nothing is handed over twice. Taking the parts also lets a paused reader
 * go on.
 */
#include "quorvel/desktop/screens/stream/screen_stream_state.h"

#include <utility>

namespace quorvel::desktop {

std::vector<PicturePart> take_screen_parts(ScreenStreamState& state) {
  std::vector<PicturePart> parts;
  std::function<void()> wake;
  {
    const std::lock_guard lock(state.mutex);
    parts.swap(state.parts);
    state.frames_not_taken = 0;
    // Copied under the lock and called after it, so the session may clear the hook meanwhile and
    // the call never runs with the mutex held.
    wake = state.parts_taken;
  }
  if (wake) {
    wake();
  }
  return parts;
}

std::optional<std::string> take_screen_clipboard(ScreenStreamState& state) {
  const std::lock_guard lock(state.mutex);
  return std::exchange(state.clipboard, std::nullopt);
}

std::optional<mesh::FrameShown> take_pending_ack(ScreenStreamState& state) {
  const std::lock_guard lock(state.mutex);
  return std::exchange(state.pending_ack, std::nullopt);
}

} // namespace quorvel::desktop
