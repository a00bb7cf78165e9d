#pragma once
// The one frame of every modal dialog: the window dimmed behind it, a dark rounded card of a
// fixed width with a shadow, the title as a heading, then the dialog's own content.

#include "quorvel/desktop/kit/palette.h"

#include <functional>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr Colour MODAL_BACKDROP{0, 0, 0, 100};
inline constexpr Colour MODAL_CARD = PANEL;
inline constexpr Colour MODAL_CARD_STROKE = BORDER;
inline constexpr float MODAL_CORNER_RADIUS = 12;
inline constexpr float MODAL_MARGIN = 22;
inline constexpr float MODAL_SHADOW_DROP = 12;
inline constexpr float MODAL_SHADOW_BLUR = 40;
inline constexpr Colour MODAL_SHADOW{0, 0, 0, 120};

// Draws the dialog `id` for this frame with `content` laid out `width` points wide, 6 under
// `title`. False once the dialog should close in this frame: a click on the backdrop, Escape
// while it is the topmost dialog and no menu or list of it is open (the press is then taken
// from the input, so nothing drawn later sees it), or its content closed it
// (ImGui::CloseCurrentPopup). The caller decides what closing means, and a dialog drawn again
// the next frame stays. While another dialog drawn earlier in the frame holds the window, this
// one is not drawn and stays open, waiting for its turn. Pages under an open dialog read no
// keys: see page_takes_keys in dialog_rows.h.
//
// A dialog `Closing::ByItsButtonsOnly` takes Escape and a click on the backdrop too, and stays:
// it ends only when its content closes it, or its caller stops drawing it.
enum class Closing { ByEscapeAndBackdrop, ByItsButtonsOnly };
bool show_modal_dialog(std::string_view id, std::string_view title, float width,
                       const std::function<void()>& content,
                       Closing closing = Closing::ByEscapeAndBackdrop);

} // namespace quorvel::desktop::kit
