#pragma once
// What a dialog or a service asks of the App that draws it: the one frame of every modal
// dialog around its content, and a toast. The App hands in its own; tests hand in small ones.

#include "quorvel/desktop/kit/palette.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

struct ModalRequest {
  std::string_view id;
  std::string_view title;
  float width = 0.0f;
};

// Draws the modal frame with `content` inside for this frame; false once the person closed it
// (Escape, a click beside it).
using ModalFrame = std::function<bool(const ModalRequest&, const std::function<void()>& content)>;

// Shows `text` in `colour` for `seconds`.
using PushToast =
    std::function<void(std::string text, Colour colour, std::chrono::seconds seconds)>;

inline constexpr std::chrono::seconds FAILURE_TOAST_SECONDS{9};
inline constexpr std::chrono::seconds SUCCESS_TOAST_SECONDS{4};

} // namespace quorvel::desktop::kit
