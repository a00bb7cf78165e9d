#pragma once
// Keys that come with a press or a release of the pointer's buttons wait for the next frame.
// ImGui reads the keyboard before the pointer in each frame, and a click on a window's empty
// space sets and clears its active item around that reading: a Tab in the frame of such a press
// or release starts a move that the click then cancels, and is lost. The window's input arrives
// in frames; on a busy machine a click and the key typed just after it often share one, so the
// keys and the characters typed go to the frame after the pointer's. The modifiers (Ctrl, Shift,
// Alt, Super) stay with the click: one held while clicking belongs to it.
//
// Window thread only; the kit's frames call it around ImGui::NewFrame.

#include <imgui.h>

#include <array>
#include <type_traits>
#include <vector>

namespace quorvel::desktop::kit {

class InputTrickle {
public:
  // Before ImGui::NewFrame, with what the window put into `io` for this frame: leaves in it the
  // keys of the last frame when the pointer's buttons changed as well.
  void hold_back(ImGuiIO& io);
  // After the frame's passes: puts the keys held back into `io` again, so that the window's key
  // events land on them; true when some were held back and the next frame is due at once.
  bool give_back(ImGuiIO& io);

private:
  using Keys = std::array<bool, std::extent_v<decltype(ImGuiIO::KeysDown)>>;

  Keys seen_{};
  Keys held_{};
  bool holding_ = false;
  std::array<bool, std::extent_v<decltype(ImGuiIO::MouseDown)>> buttons_seen_{};
  std::vector<ImWchar> characters_held_;
};

} // namespace quorvel::desktop::kit
