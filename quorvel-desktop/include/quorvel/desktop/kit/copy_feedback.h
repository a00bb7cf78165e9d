#pragma once
// Values copied with one click: a copy button beside a value, or a text that copies itself.
// Both show a green "Copied" pill for 1.8 s after a copy; the time of the last copy is kept in
// the kit's memory under the widget's id and "copied", so pages keep nothing for it.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/response.h"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr double COPIED_FEEDBACK_SECONDS = 1.8;
inline constexpr float COPIED_MARK_ICON = 16.0f;

inline constexpr std::string_view COPIED = "Copied";
inline constexpr std::string_view COPY = "Copy";
inline constexpr std::string_view COPY_NAMED = "Copy {}";
inline constexpr std::string_view COPYABLE_COPIED = "{}, copied";
inline constexpr std::string_view COPYABLE_LABEL = "{}. Copy {}";
inline constexpr std::string_view COPYABLE_TOOLTIP = "{}\nClick to copy {}.";
inline constexpr std::string_view COPY_INVITE = "Copy invite with instructions";

// Puts `text` on the clipboard and remembers now as the copy time of `id`.
void copy_text_and_remember(ImGuiID id, std::string_view text);
// Remembers `moment` (ImGui's time) as the copy time of `id`, in place of the one before.
void remember_copy_time(ImGuiID id, double moment);
// ImGui's time of the last copy under `id`.
std::optional<double> copied_at(ImGuiID id);
// Whether `id` copied less than 1.8 s ago; then a repaint is requested for when that ends.
bool was_copied_recently(ImGuiID id);

// The pill with its left edge at x, centred on centre_y, while `id` was copied recently.
void paint_copied_pill(ImGuiID id, float x, float centre_y);

// A 28 × 28 button that copies `text`; `caption` names the value ("the name"), or is empty.
Response add_copy_button(std::string_view text, std::string_view caption);

// The entry "Copy {word}" of a copyable text's context menu: a click copies `text` under `id`,
// so that the copyable text under that id shows that it was copied.
void add_copy_menu_entry(std::string_view word, ImGuiID id, std::string_view text);

// `shown` in `font` as a label that copies `text` when clicked, with a context menu to copy it.
Response add_copyable_text(std::string_view shown, std::string_view text, std::string_view caption,
                           FontKey font = BODY_FONT);

// "Copy invite with instructions": a click puts `invite` on the clipboard and sets `copied`;
// from then on a green check and "Copied" stand beside it, also after further copies.
Response show_copy_invite_button(std::string_view invite, bool& copied);

// The button's description and tooltip: "Copied", "Copy {}" or "Copy".
std::string copy_button_description(bool copied, std::string_view caption);

} // namespace quorvel::desktop::kit
