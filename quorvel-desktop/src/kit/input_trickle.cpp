/*
 * Splits input that arrives together: when mouse buttons change in the same frame as keys or typed
 * characters, ImGui gets the buttons first and the keyboard part one frame later. hold_back has to
 * run before ImGui reads the input, and give_back after it, so that the real key state is back for
 * the next comparison.
 */
#include "quorvel/desktop/kit/input_trickle.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvel::desktop::kit {

void InputTrickle::hold_back(ImGuiIO& io) {
  // Characters held back come before those typed since; ImGui empties its queue each frame.
  std::vector<ImWchar> characters = std::exchange(characters_held_, {});
  characters.insert(characters.end(), io.InputQueueCharacters.begin(),
                    io.InputQueueCharacters.end());
  io.InputQueueCharacters.resize(0);
  Keys now{};
  std::copy(std::begin(io.KeysDown), std::end(io.KeysDown), now.begin());
  const bool buttons_changed =
      !std::equal(buttons_seen_.begin(), buttons_seen_.end(), std::begin(io.MouseDown));
  // Held input passes next time if the buttons then stay as they are, since seen_ still has the
  // older keys.
  holding_ = buttons_changed && (now != seen_ || !characters.empty());
  if (holding_) {
    held_ = now;
    std::copy(seen_.begin(), seen_.end(), std::begin(io.KeysDown));
    characters_held_ = std::move(characters);
  } else {
    seen_ = now;
    for (ImWchar character : characters) {
      io.InputQueueCharacters.push_back(character);
    }
  }
  std::copy(std::begin(io.MouseDown), std::end(io.MouseDown), buttons_seen_.begin());
}

bool InputTrickle::give_back(ImGuiIO& io) {
  // Clearing the flag here makes a second call return false and leave the keys alone.
  if (!std::exchange(holding_, false)) {
    return false;
  }
  std::copy(held_.begin(), held_.end(), std::begin(io.KeysDown));
  return true;
}

} // namespace quorvel::desktop::kit
